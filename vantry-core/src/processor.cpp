#include "processor.h"

#include <fmt/format.h>

#include <exception>

#include "base/log.h"
#include "base/text.h"
#include "base/thread.h"
#include "base/time.h"
#include "asset.h"
#include "asset_key.h"
#include "walk.h"

namespace vantry_core {
namespace {

// Holds one asset key for its lifetime; waits while another processor holds it.
class AssetClaim {
 public:
  AssetClaim(AssetClaims& claims, std::string key) : claims_(claims), key_(std::move(key)) { claims_.claim(key_); }
  ~AssetClaim() { claims_.release(key_); }
  AssetClaim(const AssetClaim&) = delete;
  AssetClaim& operator=(const AssetClaim&) = delete;

 private:
  AssetClaims& claims_;
  std::string key_;
};

// Takes the newest pending job, or none once the queue is stopping.
std::optional<FileJob> take_job(SharedWorkQueue& queue, bool primary) {
  std::unique_lock guard(queue.lock);
  WorkQueue& q = queue.state;
  queue.changed.wait(guard, [&] { return q.stopping || ((primary || q.burst) && !q.pending.empty()); });
  if (q.stopping) return std::nullopt;
  FileJob job = std::move(q.pending.back());
  q.pending.pop_back();
  q.queued_ids.erase(job.file_id);
  q.in_flight_ids.insert(job.file_id);
  ++q.in_flight;
  return job;
}

enum class AssetState { ToProcess, Ready, Failed, RowChanged };

// Records the file's key and reads what is known of its content, under the
// connection lock. Failed carries the stored message as the error. The key
// is recorded only while the row still holds the size and time that were
// hashed: a scan that saw the file change meanwhile cleared its fingerprint
// and could not queue it while it was in flight (RowChanged).
base::Result<AssetState> record_fingerprint(SharedDatabase& db, const FileJob& job, const std::string& key,
                                            std::string& stored_error) {
  std::lock_guard guard(db.lock);
  auto update = VANTRY_TRY(db.conn.prepare(
      "UPDATE files SET fingerprint = ?2, exported_at = ?3 WHERE id = ?1 AND size = ?4 AND mtime = ?5"));
  VANTRY_CHECK(update.bind(1, job.file_id)
                   .bind(2, key)
                   .bind(3, base::millis_to_rfc3339(job.mtime))
                   .bind(4, static_cast<int64_t>(job.size))
                   .bind(5, job.mtime)
                   .run());
  if (db.conn.changes() == 0) return AssetState::RowChanged;
  auto status = VANTRY_TRY(db.conn.prepare("SELECT status FROM assets WHERE key = ?1"));
  if (!VANTRY_TRY(status.bind(1, key).step())) return AssetState::ToProcess;
  const std::string text = status.text(0);
  if (text == "ready") return AssetState::Ready;
  if (text != "error") return AssetState::ToProcess;
  auto error = VANTRY_TRY(db.conn.prepare("SELECT error FROM assets WHERE key = ?1"));
  if (VANTRY_TRY(error.bind(1, key).step())) stored_error = error.text(0);  // NULL reads as ""
  return AssetState::Failed;
}

base::Status store_error_row(SharedDatabase& db, const std::string& key, const std::string& message) {
  std::lock_guard guard(db.lock);
  auto insert = VANTRY_TRY(db.conn.prepare(
      "INSERT INTO assets (key, status, error, processed_at) VALUES (?1, 'error', ?2, ?3)\n"
      "                 ON CONFLICT(key) DO UPDATE SET status = 'error', error = ?2, processed_at = ?3"));
  return insert.bind(1, key).bind(2, message).bind(3, base::now_rfc3339()).run();
}

// Whether the file on disk still has the size and time the scan saw. A file
// that is gone or unreadable counts as unchanged: its scan deals with it.
bool changed_since_scan(const FileJob& job) {
  auto stamp = file_stamp(job.path);
  return stamp && (stamp->size != job.size || stamp->mtime != job.mtime);
}

// How a job ended when it did not fail: a file gone or changed since the
// scan is left to the next scan (Changed asks for one); a run the core's stop
// ended leaves the content unprocessed, to be processed at the next start.
enum class JobEnd { Done, Changed, Stopped };

// Fingerprints the job's file and makes its content a ready asset unless
// that is known already.
base::Result<JobEnd> process_job(VantryShared& shared, const FileJob& job, const std::string& path_text) {
  auto stamp = file_stamp(job.path);
  if (!stamp) return JobEnd::Done;
  if (*stamp != FileStamp{job.size, job.mtime}) return JobEnd::Changed;

  auto key = fingerprint_file(job.path);
  if (!key) return base::fail(key.error().context(fmt::format("reading {}", path_text)));
  // Rewritten while it was hashed: the key may mix old and new bytes.
  if (changed_since_scan(job)) return JobEnd::Changed;

  AssetClaim claim(shared.claims, *key);
  std::string stored_error;
  const AssetState state = VANTRY_TRY(record_fingerprint(shared.db, job, *key, stored_error));
  if (state == AssetState::RowChanged) return JobEnd::Changed;
  if (state == AssetState::Ready) return JobEnd::Done;
  if (state == AssetState::Failed) return base::fail(std::move(stored_error));

  if (auto stored = shared.processing->store_ready_asset(shared, job.path, *key); !stored) {
    // The stop kills FFmpeg mid-run: that says nothing about the file.
    if (shared.children.stopped()) return JobEnd::Stopped;
    VANTRY_CHECK(store_error_row(shared.db, *key, stored.error().display()));
    return base::fail(stored.error());
  }
  VANTRY_CHECK(shared.processing->score_pairs(shared, *key));
  return JobEnd::Done;
}

}  // namespace

base::Result<std::thread> spawn_processor(std::shared_ptr<VantryShared> shared, unsigned index) {
  const bool primary = index == 0;
  return base::spawn_named(fmt::format("vantry-proc-{}", index),
                           [shared = std::move(shared), primary]() mutable { run_processor(std::move(shared), primary); });
}

void run_processor(std::shared_ptr<VantryShared> shared, bool primary) {
  auto log = base::log::get("vantry_core::worker");
  while (auto job = take_job(shared->queue, primary)) {
    shared->board.set_current(job->name);
    const std::string path_text = job->path.native();

    base::Result<JobEnd> outcome = JobEnd::Done;
    try {
      outcome = process_job(*shared, *job, path_text);
    } catch (const std::exception& e) {
      // No failure ends a processor.
      outcome = base::fail(e.what());
    }

    const std::string logged_path = base::text::for_log(path_text, base::text::kLoggedPathBytes);
    if (!outcome) {
      const std::string message = outcome.error().display();
      log->warn("processing {} failed: {}", logged_path, base::text::for_log(message, base::text::kLoggedPathBytes));
      shared->board.set_file_error(path_text, message);
    } else if (*outcome == JobEnd::Stopped) {
      log->info("processing {} stopped: the core is closing, and the file is processed at the next start",
                logged_path);
    } else {
      shared->board.clear_file_error(path_text);
    }
    const bool changed = outcome && *outcome == JobEnd::Changed;

    {
      std::lock_guard guard(shared->queue.lock);
      --shared->queue.state.in_flight;
      shared->queue.state.in_flight_ids.erase(job->file_id);
      ++shared->queue.state.done;
    }
    // A scan that met the file changed while it was in flight dropped its new
    // job; now that it is no longer in flight, a scan can queue it again.
    if (changed || changed_since_scan(*job)) shared->commands.send(WorkerCommand::paths_changed({job->path}));
    // Also publishes the outcome above through the rebuilt error list.
    shared->board.clear_current();
    shared->commands.send(WorkerCommand::processed());
  }
}

void publish_progress(SharedWorkQueue& queue, StatusBoard& board, uint32_t waiting) {
  uint64_t pending = 0, in_flight = 0;
  uint32_t done = 0;
  {
    std::lock_guard guard(queue.lock);
    pending = queue.state.pending.size();
    in_flight = queue.state.in_flight;
    done = queue.state.done;
  }
  board.set_progress(pending + in_flight > 0, pending, in_flight, waiting, done);
}

}  // namespace vantry_core
