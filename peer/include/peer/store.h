#pragma once
// The paired-phones store "peers.sqlite3": the paired phones with their keys,
// the phones whose removal the meeting point has yet to hear of, and the
// outcome of every decision operation a phone sent.
//
// One connection behind one mutex. Every call takes the mutex on entry and
// holds it through all of its statements; none calls out of the store while
// holding it. Errors are SQLite's own texts, without context; a failed call
// leaves the connection usable. Any thread may call.
//
// The store also keeps the paired phones and the pending removals in
// memory (PairedPhones), in step with every write it makes, so that the
// phone link's loop reads them without waiting for the database.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/sqlite.h"
#include "base/time.h"

namespace peer {

// One phones row. Times are RFC 3339 UTC texts with milliseconds and "Z".
struct PhoneRecord {
  std::string device_id;
  std::string name;
  std::string pub;
  std::array<uint8_t, 32> k{};
  std::string paired_at;
  std::optional<std::string> last_seen_at;

  bool operator==(const PhoneRecord&) const = default;
};

// The stored outcome of a phone's decision operation.
struct AppliedOutcome {
  bool ack = true;
  std::string reason;  // Reject only

  static AppliedOutcome Ack() { return {true, {}}; }
  static AppliedOutcome Reject(std::string reason) { return {false, std::move(reason)}; }
  bool operator==(const AppliedOutcome&) const = default;
};

// The phones and pending removals as stored. Its own lock, never held
// across a statement: the store takes it (after its own) only to change the
// set once a write has succeeded. Any thread may read it.
class PairedPhones {
 public:
  // None when the phone is not (or no longer) paired.
  std::optional<PhoneRecord> get(std::string_view device_id) const;
  // Oldest pairing first (ties by device id).
  std::vector<PhoneRecord> list() const;
  // In id order.
  std::vector<std::string> pending_removals() const;

  // What a write did, one statement each; tests fill a set by hand with them.
  void put(PhoneRecord phone);
  void erase(std::string_view device_id);
  void queue_removal(std::string_view device_id);
  void clear_removal(std::string_view device_id);
  // True when the stored time was absent or sorted before `time`.
  bool raise_last_seen(std::string_view device_id, std::string_view time);

 private:
  mutable std::mutex lock_;  // guards both
  std::map<std::string, PhoneRecord, std::less<>> phones_;
  std::set<std::string, std::less<>> pending_;
};

// The operation ids kept per phone. A phone that sends operations at full
// speed can't grow the file without end; a replay older than the last
// 10,000 of its phone reaches the core, which takes an op id only once.
inline constexpr size_t kAppliedOpsPerPhone = 10000;

struct StoreOptions {
  // Milliseconds since 1970 UTC, for applied_ops.at.
  std::function<int64_t()> wall_millis = [] { return base::now_millis(); };
  // At least the newest `applied_ops_per_phone` rows of each phone are kept,
  // and at most a tenth more: older ones are trimmed in batches.
  size_t applied_ops_per_phone = kAppliedOpsPerPhone;
};

class PeerStore {
 public:
  // Creates the folder (each level made 0700) and the file (0600, never
  // through a link), then WAL, a 5000 ms busy timeout and the three tables.
  // The open failure has the context "opening {path}"; pragma and schema
  // errors come back as SQLite reports them.
  static base::Result<std::unique_ptr<PeerStore>> open(const std::filesystem::path& path, StoreOptions options = {});

  // Every phone, oldest pairing first.
  base::Result<std::vector<PhoneRecord>> list_phones();
  // None when the phone is not (or no longer) paired.
  base::Result<std::optional<PhoneRecord>> get_phone(std::string_view device_id);
  // Inserts or replaces the phone; then, only when that succeeded, drops its
  // pending removal (not in one transaction: a failed delete keeps the row).
  base::Status upsert_phone(const PhoneRecord& phone);
  // Deletes the phone and queues its removal (also when it was not stored).
  // True when a row was deleted.
  base::Result<bool> remove_phone(std::string_view device_id);
  // Raises last_seen_at to `time`; true when the stored time was absent or
  // sorted before it.
  base::Result<bool> touch_last_seen(std::string_view device_id, std::string_view time);
  base::Result<std::vector<std::string>> pending_removals();
  base::Status clear_pending_removal(std::string_view device_id);
  // "ack" gives Ack; any other outcome text Reject with its reason ("" for
  // NULL). None when the operation was never recorded.
  base::Result<std::optional<AppliedOutcome>> applied_op_outcome(std::string_view op_id);
  // Records the outcome with the options' time; an op id already recorded
  // keeps its first row and the call still succeeds. Then trims the phone's
  // oldest rows past its bound (StoreOptions); a failed trim fails the call,
  // the row stays.
  base::Status record_applied_op(std::string_view op_id, std::string_view device_id,
                                 const AppliedOutcome& outcome);

  // The set as stored, kept current by the calls above.
  const PairedPhones& paired() const { return paired_; }

  PeerStore(const PeerStore&) = delete;
  PeerStore& operator=(const PeerStore&) = delete;

 private:
  PeerStore(base::sql::Connection db, StoreOptions options) : options_(std::move(options)), db_(std::move(db)) {}
  // Fills the set from the tables; a phones row that does not read is left
  // out (it pairs nothing).
  base::Status load_paired();

  const StoreOptions options_;
  // Lock order: mutex_, then the set's own.
  std::mutex mutex_;  // guards db_ and recorded_
  base::sql::Connection db_;
  // Rows recorded per phone since its last trim; a phone not in it is
  // trimmed at its first row of this run.
  std::map<std::string, size_t, std::less<>> recorded_;
  PairedPhones paired_;
};

}  // namespace peer
