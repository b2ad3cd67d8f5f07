#include "shared.h"

#include "db.h"

namespace vantry_core {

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

base::Status VantryShared::load_pair_scores_memory() {
  std::unique_lock guard(pair_scores_lock);
  if (pair_scores_loaded) return {};
  auto conn = VANTRY_TRY(open_library_reader(data_dir));
  pair_scores = VANTRY_TRY(load_pair_scores(conn, &stop_requested));
  pair_scores_loaded = true;
  return {};
}

}  // namespace vantry_core
