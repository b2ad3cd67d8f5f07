/*
 * Keeps the scan status and publishes it. The status updaters pass a small change to
 * update_status, which applies it under the status lock, rebuilds the error list from the file
 * error map, and sends the result only if it differs from before. Errors recorded in between
 * therefore reach subscribers with the next updater that runs. Sending happens after the status
 * lock is released, and sequence numbers keep a late sender from replacing newer news.
 */
#include "status_board.h"

#include <algorithm>
#include <optional>

namespace vantry_core {

void StatusBoard::update_status(const std::function<void(ScanStatus&)>& change) {
  std::optional<ScanStatus> changed;
  uint64_t seq = 0;
  {
    std::lock_guard guard(status_lock_);
    // A full copy is kept because `change` may touch any field. Comparing after the errors are
    // refreshed also catches a new error list when `change` itself altered nothing.
    const ScanStatus before = status_;
    change(status_);
    std::vector<ScanError> errors;
    {
      // Nested inside the status lock, so code that holds errors_lock_ must not go on to take the
      // status lock.
      std::lock_guard errors_guard(errors_lock_);
      errors.reserve(file_errors_.size());
      for (const auto& [path, message] : file_errors_) errors.push_back({path, message});
    }
    status_.errors = std::move(errors);
    phase_.store(status_.phase);
    if (!(status_ == before)) {
      changed = status_;
      // Numbered while the status lock is held, so the numbers follow the order of the changes.
      seq = ++status_seq_;
    }
  }
  if (changed) broadcast_status(seq, std::move(*changed));
}

// Updaters on other threads may release the status lock and send in either
// order; the older change is dropped, so no subscriber is left holding a
// status that has been replaced.
void StatusBoard::broadcast_status(uint64_t seq, ScanStatus changed) {
  const CoreEvent event = CoreEvent::status_changed(std::move(changed));
  std::lock_guard guard(subscribers_lock_);
  // If change 5 is sent before change 4, status_seq_sent_ is already 5 and change 4 is dropped.
  if (seq < status_seq_sent_) return;
  status_seq_sent_ = seq;
  // A false result from send removes that subscriber in the same pass.
  std::erase_if(subscribers_, [&](const base::Sender<CoreEvent>& s) { return !s.send(event); });
}

void StatusBoard::set_progress(bool busy, uint64_t pending, uint64_t in_flight, uint32_t waiting, uint32_t done) {
  update_status([&](ScanStatus& s) {
    // Scanning is overwritten too: whichever updater ran last decides the phase.
    s.phase = busy ? Phase::Processing : Phase::Idle;
    // Unsigned 32-bit sum, as the status counts it.
    s.queued = static_cast<uint32_t>(static_cast<uint32_t>(pending) + static_cast<uint32_t>(in_flight) + waiting);
    s.done = done;
  });
}

void StatusBoard::set_scanning() {
  update_status([](ScanStatus& s) { s.phase = Phase::Scanning; });
}

void StatusBoard::set_last_scan_at(std::string time_text) {
  update_status([&](ScanStatus& s) { s.last_scan_at = std::move(time_text); });
}

void StatusBoard::set_current(std::string file_name) {
  update_status([&](ScanStatus& s) { s.current = std::move(file_name); });
}

void StatusBoard::clear_current() {
  update_status([](ScanStatus& s) { s.current.reset(); });
}

ScanStatus StatusBoard::status() const {
  std::lock_guard guard(status_lock_);
  return status_;
}

// Bypasses update_status, so nothing is broadcast and the sequence number stays put.
void StatusBoard::set_initial_last_scan_at(std::optional<std::string> time_text) {
  std::lock_guard guard(status_lock_);
  status_.last_scan_at = std::move(time_text);
}

void StatusBoard::set_file_error(const std::string& path, std::string message) {
  std::lock_guard guard(errors_lock_);
  file_errors_[path] = std::move(message);
}

void StatusBoard::clear_file_error(const std::string& path) {
  std::lock_guard guard(errors_lock_);
  file_errors_.erase(path);
}

void StatusBoard::clear_file_errors(const std::vector<std::string>& paths) {
  std::lock_guard guard(errors_lock_);
  for (const std::string& p : paths) file_errors_.erase(p);
}

std::vector<std::string> StatusBoard::with_errors(std::vector<std::string> paths) const {
  std::lock_guard guard(errors_lock_);
  // Filters the by-value copy in place, which keeps the caller's order and any duplicates.
  std::erase_if(paths, [&](const std::string& p) { return !file_errors_.count(p); });
  return paths;
}

void StatusBoard::set_refused_counts(std::map<std::string, uint32_t> counts) {
  std::lock_guard guard(errors_lock_);
  refused_counts_ = std::move(counts);
}

std::map<std::string, uint32_t> StatusBoard::refused_counts() const {
  std::lock_guard guard(errors_lock_);
  return refused_counts_;
}

std::map<std::string, std::string> StatusBoard::file_errors() const {
  std::lock_guard guard(errors_lock_);
  return file_errors_;
}

void StatusBoard::subscribe(base::Sender<CoreEvent> subscriber) {
  std::lock_guard guard(subscribers_lock_);
  subscribers_.push_back(std::move(subscriber));
}

size_t StatusBoard::subscriber_count() const {
  std::lock_guard guard(subscribers_lock_);
  return subscribers_.size();
}

void StatusBoard::broadcast_event(const CoreEvent& event) {
  std::lock_guard guard(subscribers_lock_);
  std::erase_if(subscribers_, [&](const base::Sender<CoreEvent>& s) { return !s.send(event); });
}

}  // namespace vantry_core
