#include "shared.h"

#include <fmt/format.h>

#include "base/files.h"
#include "db.h"
#include "engine.h"
#include "media.h"

namespace vantry_core {
namespace fs = std::filesystem;
namespace {

fs::path absolute_of(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  return ec ? p : abs.lexically_normal();
}

// Error assets become stale; ready assets missing an output become stale,
// the others take part in pair scoring.
base::Result<std::set<std::string>> repair_assets(base::sql::Connection& conn, const CachePaths& cache) {
  VANTRY_CHECK(conn.exec("UPDATE assets SET status = 'stale' WHERE status = 'error'"));
  std::vector<std::string> ready;
  {
    auto q = VANTRY_TRY(conn.prepare("SELECT key FROM assets WHERE status = 'ready'"));
    while (VANTRY_TRY(q.step())) ready.push_back(q.text(0));
  }
  std::set<std::string> scored;
  auto stale = VANTRY_TRY(conn.prepare("UPDATE assets SET status = 'stale' WHERE key = ?1"));
  for (const auto& key : ready) {
    // A stored text that is no asset key names no output file at all.
    const auto files = cache.of(key);
    const bool complete = files && base::regular_file_exists(files->listening_copy) &&
                          base::regular_file_exists(files->fragment_index) &&
                          base::regular_file_exists(files->feature_file);
    if (complete) {
      scored.insert(key);
    } else {
      stale.reset();
      VANTRY_CHECK(stale.bind(1, key).run());
    }
  }
  return scored;
}

base::Result<std::optional<std::string>> last_scan_at(base::sql::Connection& conn) {
  auto q = VANTRY_TRY(conn.prepare("SELECT max(last_scan_at) FROM watch_folders"));
  if (!VANTRY_TRY(q.step())) return std::optional<std::string>{};
  return q.opt_text(0);
}

}  // namespace

base::Result<AssembledCore> assemble_core(const VantryConfig& config, VantryOptions options) {
  auto shared = std::make_shared<VantryShared>();
  shared->data_dir = absolute_of(config.data_dir);
  shared->cache = CachePaths(absolute_of(config.cache_dir));
  shared->engine = options.engine ? options.engine : make_grouping_engine();
  shared->songs = options.songs ? options.songs : default_song_organisation();

  shared->conn = VANTRY_TRY(open_library_db(shared->data_dir));

  if (auto r = base::create_directories(shared->cache.listen()); !r)
    return base::fail(r.error().context(fmt::format("creating {}", shared->cache.listen().string())));
  VANTRY_CHECK(base::create_directories(shared->cache.features()));

  shared->scored_keys = VANTRY_TRY(repair_assets(shared->conn, shared->cache));
  shared->status.last_scan_at = VANTRY_TRY(last_scan_at(shared->conn));

  auto [sender, receiver] = base::channel<WorkerCommand>();
  shared->ffmpeg = locate_ffmpeg(config.ffmpeg);
  shared->commands = sender;
  shared->loaded_features.set_cap(options.feature_memory_cap);
  shared->options = std::move(options);
  return AssembledCore{std::move(shared), std::move(receiver)};
}

void VantryShared::update_status(const std::function<void(ScanStatus&)>& change) {
  std::optional<ScanStatus> changed;
  uint64_t seq = 0;
  {
    std::lock_guard guard(status_lock);
    const ScanStatus before = status;
    change(status);
    std::vector<ScanError> errors;
    {
      std::lock_guard errors_guard(file_errors_lock);
      errors.reserve(file_errors.size());
      for (const auto& [path, message] : file_errors) errors.push_back({path, message});
    }
    status.errors = std::move(errors);
    if (!(status == before)) {
      changed = status;
      seq = ++status_seq;
    }
  }
  if (changed) broadcast_status(seq, std::move(*changed));
}

// Updaters on other threads may release the status lock and send in either
// order; the older change is dropped, so no subscriber is left holding a
// status that has been replaced.
void VantryShared::broadcast_status(uint64_t seq, ScanStatus changed) {
  const CoreEvent event = CoreEvent::status_changed(std::move(changed));
  std::lock_guard guard(subscribers_lock);
  if (seq < status_seq_sent) return;
  status_seq_sent = seq;
  std::erase_if(subscribers, [&](const base::Sender<CoreEvent>& s) { return !s.send(event); });
}

void VantryShared::set_progress(bool busy, uint64_t pending, uint64_t in_flight, uint32_t waiting,
                                uint32_t done) {
  update_status([&](ScanStatus& s) {
    s.phase = busy ? Phase::Processing : Phase::Idle;
    // Unsigned 32-bit sum, as the status counts it.
    s.queued = static_cast<uint32_t>(static_cast<uint32_t>(pending) + static_cast<uint32_t>(in_flight) + waiting);
    s.done = done;
  });
}

void VantryShared::set_scanning() {
  update_status([](ScanStatus& s) { s.phase = Phase::Scanning; });
}

void VantryShared::set_last_scan_at(std::string time_text) {
  update_status([&](ScanStatus& s) { s.last_scan_at = std::move(time_text); });
}

void VantryShared::set_current(std::string file_name) {
  update_status([&](ScanStatus& s) { s.current = std::move(file_name); });
}

void VantryShared::clear_current() {
  update_status([](ScanStatus& s) { s.current.reset(); });
}

void VantryShared::broadcast_event(const CoreEvent& event) {
  std::lock_guard guard(subscribers_lock);
  std::erase_if(subscribers, [&](const base::Sender<CoreEvent>& s) { return !s.send(event); });
}

base::Status VantryShared::regroup_and_notify(const std::optional<RegroupHint>& hint) {
  std::lock_guard regroup_guard(regroup_lock);
  return regroup_and_notify_locked(hint);
}

base::Status VantryShared::regroup_and_notify_locked(const std::optional<RegroupHint>& hint) {
  base::Result<bool> changed = [&] {
    std::lock_guard conn_guard(conn_lock);
    return songs->regroup(conn, *engine, hint);
  }();
  if (!changed) return base::fail(changed.error());
  if (*changed) broadcast_event(CoreEvent::library_changed());
  return {};
}

}  // namespace vantry_core
