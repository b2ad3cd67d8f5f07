#pragma once
// The scan status, the errors of files it lists, and the subscribers every
// core event goes to.
//
// Lock order: status_lock_ before errors_lock_; subscribers_lock_ is taken
// alone, after the status lock is released.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/channel.h"
#include "vantry_core/status.h"

namespace vantry_core {

class StatusBoard {
 public:
  // The status updaters: the only way the status changes. Each sends
  // CoreEvent::Status after releasing the status lock, when something
  // changed (the errors are read again each time).
  void set_progress(bool busy, uint64_t pending, uint64_t in_flight, uint32_t waiting, uint32_t done);
  void set_scanning();
  void set_last_scan_at(std::string time_text);
  void set_current(std::string file_name);
  void clear_current();

  ScanStatus status() const;
  // The status's phase alone, without the status lock or a copy of the
  // errors, for a caller that only asks whether the core is busy.
  Phase phase() const { return phase_.load(); }
  // Before the core's threads start, from the database.
  void set_initial_last_scan_at(std::optional<std::string> time_text);

  // The errors of files by full path text (byte order); the status shows a
  // change with its next update.
  void set_file_error(const std::string& path, std::string message);
  void clear_file_error(const std::string& path);
  void clear_file_errors(const std::vector<std::string>& paths);
  // Those of `paths` that have an error.
  std::vector<std::string> with_errors(std::vector<std::string> paths) const;
  std::map<std::string, std::string> file_errors() const;
  // How many audio-named files each folder's last scan refused (they are in
  // file_errors too), by folder id; replaced whole by each change.
  void set_refused_counts(std::map<std::string, uint32_t> counts);
  std::map<std::string, uint32_t> refused_counts() const;

  void subscribe(base::Sender<CoreEvent> subscriber);
  size_t subscriber_count() const;
  // Sends the event to every subscriber; drops subscribers that are gone.
  void broadcast_event(const CoreEvent& event);

 private:
  void update_status(const std::function<void(ScanStatus&)>& change);
  // Sends a status change unless a newer one went out first.
  void broadcast_status(uint64_t seq, ScanStatus status);

  mutable std::mutex status_lock_;  // guards status_ and status_seq_
  ScanStatus status_;
  uint64_t status_seq_ = 0;  // counts status changes
  std::atomic<Phase> phase_{Phase::Idle};  // status_.phase, stored under the status lock

  mutable std::mutex errors_lock_;                 // guards file_errors_ and refused_counts_
  std::map<std::string, std::string> file_errors_;  // path text -> message
  std::map<std::string, uint32_t> refused_counts_;  // folder id -> refused files

  mutable std::mutex subscribers_lock_;  // guards subscribers_ and status_seq_sent_
  std::vector<base::Sender<CoreEvent>> subscribers_;
  uint64_t status_seq_sent_ = 0;  // the newest status change sent out
};

}  // namespace vantry_core
