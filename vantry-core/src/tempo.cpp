/*
 * Works through ready assets whose tempo is missing or was stored under another analysis version,
 * one at a time in the background. Each round waits for the work queue to go idle, decodes the
 * listening copy, analyses it and stores the result with the current version, which takes the
 * asset off the list for later runs. The connection lock is held only for the queries and writes,
 * not while decoding or analysing. A stopping queue or a stopped child group ends the loop early.
 */
#include "tempo.h"

#include <fmt/format.h>

#include "base/log.h"
#include "grouping/beats.h"
#include "media.h"
#include "vantry_songs/song_organisation.h"

namespace vantry_core {
namespace {

std::shared_ptr<spdlog::logger> tempo_log() { return base::log::get("vantry_core::tempo"); }

// Stored results before subscribers are told.
constexpr int kNotifyEvery = 10;

// Takes the whole list in one go, newest processed first, so the connection lock is free again
// before any decoding. Assets that become ready later are not part of this run.
base::Result<std::vector<std::string>> keys_to_analyse(SharedDatabase& db) {
  std::lock_guard guard(db.lock);
  auto q = VANTRY_TRY(db.conn.prepare(
      "SELECT key FROM assets WHERE status = 'ready' AND (tempo_version IS NULL OR tempo_version <> ?1)\n"
      "ORDER BY processed_at DESC"));
  q.bind(1, int64_t{grouping::kTempoVersion});
  std::vector<std::string> keys;
  while (VANTRY_TRY(q.step())) keys.push_back(q.text(0));
  return keys;
}

// False when the worker is stopping.
bool wait_for_idle_queue(SharedWorkQueue& queue, std::chrono::milliseconds poll) {
  for (;;) {
    {
      std::lock_guard guard(queue.lock);
      if (queue.state.stopping) return false;
      if (queue.state.idle()) return true;
    }
    if (wait_for_stop(queue, poll)) return false;
  }
}

// Without an estimate the three tempo columns become NULL but the version is still written, so
// keys_to_analyse passes over an asset that could not be decoded for as long as the version stays
// the same.
base::Status store_tempo(SharedDatabase& db, const std::string& key,
                         const std::optional<grouping::TempoEstimate>& estimate) {
  auto opt = [&](float grouping::TempoEstimate::*field) {
    return estimate ? std::optional<double>(static_cast<double>((*estimate).*field)) : std::nullopt;
  };
  std::lock_guard guard(db.lock);
  auto stmt = VANTRY_TRY(db.conn.prepare(
      "UPDATE assets SET bpm = ?2, downbeat_s = ?3, tempo_conf = ?4, tempo_version = ?5 WHERE key = ?1"));
  return stmt.bind(1, key)
      .bind(2, opt(&grouping::TempoEstimate::bpm))
      .bind(3, opt(&grouping::TempoEstimate::downbeat_s))
      .bind(4, opt(&grouping::TempoEstimate::tempo_conf))
      .bind(5, int64_t{grouping::kTempoVersion})
      .run();
}

}  // namespace

bool wait_for_stop(SharedWorkQueue& queue, std::chrono::milliseconds duration) {
  std::unique_lock guard(queue.lock);
  if (queue.state.stopping) return true;
  // A single wait without a predicate: a wake-up for other queue news ends it too, so the answer
  // can be false before `duration` has passed.
  queue.changed.wait_for(guard, duration);
  return queue.state.stopping;
}

void notify_tempo_changes(SharedDatabase& db, SongOrganisation& songs, const Clocks& clocks, StatusBoard& board) {
  {
    std::lock_guard guard(db.lock);
    if (auto r = songs.mark_library_updated(db.conn, clocks.wall()); !r) tempo_log()->warn("{}", r.error().display());
  }
  board.broadcast_event(CoreEvent::library_changed());
}

void run_tempo_backfill(std::shared_ptr<VantryShared> shared) {
  auto log = tempo_log();
  if (wait_for_stop(shared->queue, shared->options.timings.tempo_start_delay)) return;
  auto keys = keys_to_analyse(shared->db);
  if (!keys) {
    log->warn("listing assets for tempo analysis failed: {}", keys.error().display());
    return;
  }
  if (keys->empty()) return;
  log->info("analysing tempo of {} versions in the background", keys->size());
  const auto started = std::chrono::steady_clock::now();
  int stored = 0;
  for (const auto& key : *keys) {
    if (!wait_for_idle_queue(shared->queue, shared->options.timings.tempo_idle_poll)) break;
    // Keys come from the database: only the asset-key form names a file.
    const auto files = shared->cache.of(key);
    std::error_code ec;
    // A missing listening copy skips the asset without storing anything, so a later run lists it
    // again.
    if (!files || !std::filesystem::exists(files->listening_copy, ec)) continue;
    std::optional<grouping::TempoEstimate> estimate;
    auto samples = decode_to_mono(shared->ffmpeg, files->listening_copy, &shared->children);
    // A decode that the stop ended says nothing about the asset: it stays
    // listed for the next opening.
    if (!samples && shared->children.stopped()) break;
    if (samples)
      estimate = grouping::analyze_tempo(*samples);
    else
      log->info("tempo of {}: {}", key, samples.error().display());
    if (auto r = store_tempo(shared->db, key, estimate); !r) {
      log->warn("storing the tempo of {} failed: {}", key, r.error().display());
      continue;
    }
    // With 23 stored results, subscribers are told after the 10th and the 20th, and the call after
    // the loop covers the remaining 3.
    if (++stored == kNotifyEvery) {
      notify_tempo_changes(shared->db, *shared->songs, shared->options.clocks, shared->board);
      stored = 0;
    }
  }
  // Also reached when the loop broke off for a stop, so results already stored are still
  // announced.
  if (stored > 0) notify_tempo_changes(shared->db, *shared->songs, shared->options.clocks, shared->board);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  log->info("tempo backfill finished in {:.1f} s", seconds);
}

}  // namespace vantry_core
