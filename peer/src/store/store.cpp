/*
 * Stores paired phones, applied operations and pending removals in a SQLite database. PeerStore
 * runs the statements under mutex_ and, once a statement has succeeded, makes the same change in
 * paired_, a copy in memory of the phones and removals. PairedPhones guards that copy with its own
 * lock_, so its readers don't wait for the database. Locks are taken in the order mutex_, then
 * lock_. open prepares the files, sets up the schema and fills the copy before it returns a store.
 */
#include "peer/store.h"

#include <algorithm>

#include <sqlite3.h>

#include "base/files.h"
#include "base/private_files.h"
#include "base/time.h"

namespace peer {

namespace {

// Runs at each open, so every statement must tolerate existing tables; IF NOT EXISTS does not
// change the columns of a table already there. applied_ops has a text key and so keeps SQLite's
// implicit rowid, which the trim relies on.
constexpr std::string_view kSchema =
    "CREATE TABLE IF NOT EXISTS phones (device_id TEXT PRIMARY KEY, name TEXT NOT NULL, pub TEXT NOT NULL, "
    "k BLOB NOT NULL, paired_at TEXT NOT NULL, last_seen_at TEXT);\n"
    "CREATE TABLE IF NOT EXISTS applied_ops (op_id TEXT PRIMARY KEY, device_id TEXT NOT NULL, "
    "outcome TEXT NOT NULL, reason TEXT, at TEXT NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS pending_removals (device_id TEXT PRIMARY KEY);";

// read_phone_row reads these columns by position, so their order here and in kGetPhone must match
// its indexes 0 to 5.
constexpr std::string_view kListPhones =
    "SELECT device_id, name, pub, k, paired_at, last_seen_at FROM phones ORDER BY paired_at";
constexpr std::string_view kGetPhone =
    "SELECT device_id, name, pub, k, paired_at, last_seen_at FROM phones WHERE device_id = ?1";
// Pairing a known device again replaces everything but its id. That includes last_seen_at, which
// turns NULL when the new record has none.
constexpr std::string_view kUpsertPhone =
    "INSERT INTO phones (device_id, name, pub, k, paired_at, last_seen_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6)\n"
    "ON CONFLICT(device_id) DO UPDATE SET name = excluded.name, pub = excluded.pub, k = excluded.k,\n"
    "paired_at = excluded.paired_at, last_seen_at = excluded.last_seen_at";
constexpr std::string_view kDeletePending = "DELETE FROM pending_removals WHERE device_id = ?1";
constexpr std::string_view kDeletePhone = "DELETE FROM phones WHERE device_id = ?1";
// Queuing an id that is already queued changes nothing and is no error.
constexpr std::string_view kQueuePending = "INSERT OR IGNORE INTO pending_removals (device_id) VALUES (?1)";
// Moves the time forward only. The comparison is on text, so it follows time only while all values
// share one fixed-width format: 2026-01-01T00:00:00.000Z does not replace
// 2026-01-02T00:00:00.000Z.
constexpr std::string_view kTouchLastSeen =
    "UPDATE phones SET last_seen_at = ?2 WHERE device_id = ?1 AND (last_seen_at IS NULL OR last_seen_at < ?2)";
constexpr std::string_view kListPending = "SELECT device_id FROM pending_removals";
constexpr std::string_view kAppliedOutcome = "SELECT outcome, reason FROM applied_ops WHERE op_id = ?1";
// The first outcome recorded for an op_id stays; a repeat is ignored and leaves the change count
// at 0.
constexpr std::string_view kRecordApplied =
    "INSERT OR IGNORE INTO applied_ops (op_id, device_id, outcome, reason, at) VALUES (?1, ?2, ?3, ?4, ?5)";
// Every row of the phone up to its (?2 + 1)-th newest; rowids grow with each
// insert. Without an index on device_id each trim reads the table once.
constexpr std::string_view kTrimApplied =
    "DELETE FROM applied_ops WHERE device_id = ?1 AND rowid <= (SELECT rowid FROM applied_ops WHERE device_id = ?1 "
    "ORDER BY rowid DESC LIMIT 1 OFFSET ?2)";

using Type = base::sql::Statement::Type;

// The words carry their article because wrong_type puts them straight into its sentence.
const char* type_name(Type t) {
  switch (t) {
    case Type::Integer: return "an integer";
    case Type::Real: return "a real";
    case Type::Text: return "text";
    case Type::Blob: return "a blob";
    case Type::Null: return "NULL";
  }
  return "?";
}

// For text found in the key column this gives: column 3 (k) holds text, not a blob.
base::Error wrong_type(int column, const char* name, Type found, const char* wanted) {
  return base::Error(fmt::format("column {} ({}) holds {}, not {}", column, name, type_name(found), wanted));
}

// SQLite lets a column hold values of other types than declared and converts them on request, so
// the stored type is checked before the text is read.
base::Result<std::string> text_column(const base::sql::Statement& row, int column, const char* name) {
  const Type t = row.type(column);
  if (t != Type::Text) return base::fail(wrong_type(column, name, t, "text"));
  return row.text(column);
}

// NULL reads as none, which differs from an empty text; other types are errors as in text_column.
base::Result<std::optional<std::string>> opt_text_column(const base::sql::Statement& row, int column,
                                                         const char* name) {
  const Type t = row.type(column);
  if (t == Type::Null) return std::optional<std::string>();
  if (t != Type::Text) return base::fail(wrong_type(column, name, t, "text"));
  return std::optional<std::string>(row.text(column));
}

// Expects the column order of kListPhones and kGetPhone, and stops at the first column of a wrong
// type.
base::Result<PhoneRecord> read_phone_row(const base::sql::Statement& row) {
  PhoneRecord p;
  p.device_id = VANTRY_TRY(text_column(row, 0, "device_id"));
  p.name = VANTRY_TRY(text_column(row, 1, "name"));
  p.pub = VANTRY_TRY(text_column(row, 2, "pub"));
  if (const Type t = row.type(3); t != Type::Blob) return base::fail(wrong_type(3, "k", t, "a blob"));
  // A key of any other length reads as zeros, which opens nothing.
  const std::vector<uint8_t> k = row.blob(3);
  // The equal length also keeps the copy within the fixed-size array.
  if (k.size() == p.k.size()) std::copy(k.begin(), k.end(), p.k.begin());
  p.paired_at = VANTRY_TRY(text_column(row, 4, "paired_at"));
  p.last_seen_at = VANTRY_TRY(opt_text_column(row, 5, "last_seen_at"));
  return p;
}

// A path without file info passes, which lets through side files that SQLite has not created yet.
base::Status refuse_link(const std::filesystem::path& p) {
  if (const auto info = base::file_info(p, false); info && info->type == base::FileType::Link)
    return base::fail(fmt::format("{} is a symbolic link", p.string()));
  return {};
}

}  // namespace

// Returns a copy, so the result stays valid after the lock is released and the phone is erased or
// replaced.
std::optional<PhoneRecord> PairedPhones::get(std::string_view device_id) const {
  std::lock_guard guard(lock_);
  const auto it = phones_.find(device_id);
  if (it == phones_.end()) return std::nullopt;
  return it->second;
}

// Copies under the lock and sorts after releasing it, so other threads wait only for the copying.
// Phones with equal paired_at keep the order they had in the map.
std::vector<PhoneRecord> PairedPhones::list() const {
  std::vector<PhoneRecord> out;
  {
    std::lock_guard guard(lock_);
    for (const auto& [id, phone] : phones_) out.push_back(phone);
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const PhoneRecord& a, const PhoneRecord& b) { return a.paired_at < b.paired_at; });
  return out;
}

std::vector<std::string> PairedPhones::pending_removals() const {
  std::lock_guard guard(lock_);
  return {pending_.begin(), pending_.end()};
}

void PairedPhones::put(PhoneRecord phone) {
  std::lock_guard guard(lock_);
  // The id is copied out first because the same call below moves phone into the map.
  std::string id = phone.device_id;
  phones_.insert_or_assign(std::move(id), std::move(phone));
}

void PairedPhones::erase(std::string_view device_id) {
  std::lock_guard guard(lock_);
  // Goes through find because erasing by a string_view key directly is not available before C++23.
  // An unknown id is ignored.
  if (const auto it = phones_.find(device_id); it != phones_.end()) phones_.erase(it);
}

void PairedPhones::queue_removal(std::string_view device_id) {
  std::lock_guard guard(lock_);
  pending_.emplace(device_id);
}

void PairedPhones::clear_removal(std::string_view device_id) {
  std::lock_guard guard(lock_);
  if (const auto it = pending_.find(device_id); it != pending_.end()) pending_.erase(it);
}

// Applies the rule of kTouchLastSeen to the copy: a missing time or an older one is replaced, an
// equal or newer one stays. Returns whether the time changed, so an unknown phone gives false.
bool PairedPhones::raise_last_seen(std::string_view device_id, std::string_view time) {
  std::lock_guard guard(lock_);
  const auto it = phones_.find(device_id);
  if (it == phones_.end()) return false;
  auto& seen = it->second.last_seen_at;
  if (seen && *seen >= time) return false;
  seen = std::string(time);
  return true;
}

// The order matters: the private folder comes first, then the database file with its private mode,
// then the link checks, and only then does SQLite open anything.
base::Result<std::unique_ptr<PeerStore>> PeerStore::open(const std::filesystem::path& path, StoreOptions options) {
  VANTRY_CHECK(base::create_private_dirs(path.parent_path()));
  // Adds the path to errors from creating, checking and connecting, which might not name the
  // database otherwise.
  const auto opening = [&](const base::Error& e) { return e.context(fmt::format("opening {}", path.string())); };
  // SQLite gives its -wal and -shm files the database file's mode.
  if (auto made = base::create_private_file(path); !made) return base::fail(opening(made.error()));
  // The flag passed to the connection concerns the database path itself, so the two side files are
  // checked here, before SQLite can open them.
  for (const char* suffix : {"-wal", "-shm"}) {
    if (auto ok = refuse_link(path.string() + suffix); !ok) return base::fail(opening(ok.error()));
  }
  auto db = base::sql::Connection::open(path, SQLITE_OPEN_NOFOLLOW);
  if (!db) return base::fail(opening(db.error()));
  // With a write-ahead log, readers in other connections do not block the writer, nor the writer
  // them.
  VANTRY_CHECK(db->exec("PRAGMA journal_mode = WAL"));
  // Waits up to 5 seconds for a lock held by another connection before a statement fails as busy.
  VANTRY_CHECK(db->exec("PRAGMA busy_timeout = 5000"));
  VANTRY_CHECK(db->exec(kSchema));
  std::unique_ptr<PeerStore> store(new PeerStore(std::move(*db), std::move(options)));
  // Filled before the store is handed out, so paired_ starts out from the tables. If this fails,
  // the store is discarded.
  VANTRY_CHECK(store->load_paired());
  return store;
}

// Skips rows that can't be read, so one damaged row does not keep the store from opening. A
// failing prepare or step still ends the load with an error.
base::Status PeerStore::load_paired() {
  std::lock_guard guard(mutex_);
  auto phones = VANTRY_TRY(db_.prepare(kListPhones));
  while (VANTRY_TRY(phones.step()))
    if (auto phone = read_phone_row(phones)) paired_.put(std::move(*phone));
  auto pending = VANTRY_TRY(db_.prepare(kListPending));
  while (VANTRY_TRY(pending.step()))
    if (auto id = text_column(pending, 0, "device_id")) paired_.queue_removal(*id);
  return {};
}

// Reads the table and not the copy in memory. Unlike load_paired, it fails as a whole on the first
// row it can't read.
base::Result<std::vector<PhoneRecord>> PeerStore::list_phones() {
  std::lock_guard guard(mutex_);
  auto stmt = VANTRY_TRY(db_.prepare(kListPhones));
  std::vector<PhoneRecord> out;
  while (VANTRY_TRY(stmt.step())) out.push_back(VANTRY_TRY(read_phone_row(stmt)));
  return out;
}

// No matching row gives an empty optional; an error means the query failed or the row could not be
// read.
base::Result<std::optional<PhoneRecord>> PeerStore::get_phone(std::string_view device_id) {
  std::lock_guard guard(mutex_);
  auto stmt = VANTRY_TRY(db_.prepare(kGetPhone));
  stmt.bind(1, device_id);
  if (!VANTRY_TRY(stmt.step())) return std::optional<PhoneRecord>();
  return std::optional<PhoneRecord>(VANTRY_TRY(read_phone_row(stmt)));
}

// Stores the phone and cancels a removal still queued for it, since a device that pairs again is
// wanted. Each change to paired_ follows its own statement, so if the second statement fails,
// table and copy agree: the phone is stored and its removal still queued.
base::Status PeerStore::upsert_phone(const PhoneRecord& phone) {
  std::lock_guard guard(mutex_);
  auto upsert = VANTRY_TRY(db_.prepare(kUpsertPhone));
  upsert.bind(1, phone.device_id)
      .bind(2, phone.name)
      .bind(3, phone.pub)
      .bind(4, std::span<const uint8_t>(phone.k))
      .bind(5, phone.paired_at)
      .bind(6, phone.last_seen_at);
  VANTRY_CHECK(upsert.run());
  paired_.put(phone);
  auto del = VANTRY_TRY(db_.prepare(kDeletePending));
  del.bind(1, phone.device_id);
  VANTRY_CHECK(del.run());
  paired_.clear_removal(phone.device_id);
  return {};
}

// Queues the removal even when no such phone was stored; the result tells only whether a row was
// deleted.
base::Result<bool> PeerStore::remove_phone(std::string_view device_id) {
  std::lock_guard guard(mutex_);
  auto del = VANTRY_TRY(db_.prepare(kDeletePhone));
  del.bind(1, device_id);
  VANTRY_CHECK(del.run());
  // Must be read before the next statement runs, because the insert into the queue sets the count
  // anew.
  const bool removed = db_.changes() > 0;
  paired_.erase(device_id);
  auto queue = VANTRY_TRY(db_.prepare(kQueuePending));
  queue.bind(1, device_id);
  VANTRY_CHECK(queue.run());
  paired_.queue_removal(device_id);
  return removed;
}

// The statement decides whether the time moves, and the copy follows only then. False means an
// unknown phone or a time no later than the stored one.
base::Result<bool> PeerStore::touch_last_seen(std::string_view device_id, std::string_view time) {
  std::lock_guard guard(mutex_);
  auto stmt = VANTRY_TRY(db_.prepare(kTouchLastSeen));
  stmt.bind(1, device_id).bind(2, time);
  VANTRY_CHECK(stmt.run());
  const bool changed = db_.changes() > 0;
  if (changed) paired_.raise_last_seen(device_id, time);
  return changed;
}

base::Result<std::vector<std::string>> PeerStore::pending_removals() {
  std::lock_guard guard(mutex_);
  auto stmt = VANTRY_TRY(db_.prepare(kListPending));
  std::vector<std::string> out;
  while (VANTRY_TRY(stmt.step())) out.push_back(VANTRY_TRY(text_column(stmt, 0, "device_id")));
  return out;
}

// Succeeds also when the id is not queued, so it can be repeated.
base::Status PeerStore::clear_pending_removal(std::string_view device_id) {
  std::lock_guard guard(mutex_);
  auto stmt = VANTRY_TRY(db_.prepare(kDeletePending));
  stmt.bind(1, device_id);
  VANTRY_CHECK(stmt.run());
  paired_.clear_removal(device_id);
  return {};
}

// An empty optional means the operation has no record. An outcome other than ack reads as a
// rejection, and a NULL reason becomes an empty one.
base::Result<std::optional<AppliedOutcome>> PeerStore::applied_op_outcome(std::string_view op_id) {
  std::lock_guard guard(mutex_);
  auto stmt = VANTRY_TRY(db_.prepare(kAppliedOutcome));
  stmt.bind(1, op_id);
  if (!VANTRY_TRY(stmt.step())) return std::optional<AppliedOutcome>();
  const std::string outcome = VANTRY_TRY(text_column(stmt, 0, "outcome"));
  if (outcome == "ack") return std::optional<AppliedOutcome>(AppliedOutcome::Ack());
  auto reason = VANTRY_TRY(opt_text_column(stmt, 1, "reason"));
  return std::optional<AppliedOutcome>(AppliedOutcome::Reject(reason.value_or("")));
}

// Records the outcome and now and then trims the phone's oldest rows. A repeated op_id keeps its
// first outcome, does not count toward the next trim and returns success.
base::Status PeerStore::record_applied_op(std::string_view op_id, std::string_view device_id,
                                          const AppliedOutcome& outcome) {
  std::lock_guard guard(mutex_);
  auto stmt = VANTRY_TRY(db_.prepare(kRecordApplied));
  stmt.bind(1, op_id).bind(2, device_id).bind(3, outcome.ack ? "ack" : "reject");
  if (outcome.ack)
    stmt.bind_null(4);
  else
    stmt.bind(4, outcome.reason);
  stmt.bind(5, base::millis_to_rfc3339(options_.wall_millis()));
  VANTRY_CHECK(stmt.run());
  if (db_.changes() == 0) return {};
  // Trimmed in batches of a tenth of the bound, each one read of the table.
  const size_t keep = options_.applied_ops_per_phone;
  // A bound of 1000 gives batches of 100. A bound below 20 gives 1, so that each new row is
  // followed by a trim.
  const size_t batch = std::max<size_t>(keep / 10, 1);
  // The counts live only in memory, so a phone's first new row after opening trims at once,
  // whatever an earlier run left. With a bound of 1000, the next 99 rows only count and the 100th
  // trims, so the phone reaches 1100 rows before it is cut back to 1000.
  auto [it, first] = recorded_.try_emplace(std::string(device_id), 0);
  if (!first && ++it->second < batch) return {};
  auto trim = VANTRY_TRY(db_.prepare(kTrimApplied));
  trim.bind(1, device_id).bind(2, static_cast<int64_t>(keep));
  if (auto trimmed = trim.run(); !trimmed) {
    recorded_.erase(it);  // the next row tries again
    return trimmed;
  }
  it->second = 0;
  return {};
}

}  // namespace peer
