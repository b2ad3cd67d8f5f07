#pragma once
// The state the facade, the worker, the processors and the tempo thread share.
//
// Lock order: regroup_lock before conn_lock; status_lock before
// file_errors_lock. Every other lock is taken alone.

#include <any>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/error.h"
#include "base/process.h"
#include "vantry_core/decisions.h"
#include "base/sqlite.h"
#include "vantry_core/status.h"
#include "vantry_core/work_queue.h"
#include "vantry_core/worker_command.h"

namespace vantry_core {

class GroupingEngine;
class SongOrganisation;
struct VantryShared;

// Clocks and timings, injectable so tests need no real waiting.
struct Clocks {
  std::function<std::chrono::steady_clock::time_point()> monotonic = [] { return std::chrono::steady_clock::now(); };
  std::function<std::chrono::system_clock::time_point()> wall = [] { return std::chrono::system_clock::now(); };
};

struct WorkerTimings {
  std::chrono::milliseconds debounce{700};
  std::chrono::milliseconds full_rescan_period{900'000};
  std::chrono::milliseconds regroup_spacing{10'000};
  std::chrono::milliseconds sleep_threshold{30'000};
  std::chrono::milliseconds shortest_wait{5};
  std::chrono::milliseconds settle_recheck{3'000};
  std::chrono::milliseconds tempo_start_delay{2'000};
  std::chrono::milliseconds tempo_idle_poll{500};
};

// What the core is opened with besides its folders; tests replace parts.
struct VantryOptions {
  std::shared_ptr<SongOrganisation> songs;       // null: the real song organisation
  std::shared_ptr<const GroupingEngine> engine;  // null: the real engine
  unsigned logical_processors = 0;               // 0: as the system reports
  Clocks clocks;
  WorkerTimings timings;
  // Seams for the processing of one asset and its pair scoring; null: the real ones.
  std::function<base::Status(VantryShared&, const std::filesystem::path&, const std::string&)> store_ready_asset;
  std::function<base::Status(VantryShared&, const std::string&)> score_pairs;
};

struct VantryShared {
  base::Sender<WorkerCommand> commands;
  std::filesystem::path ffmpeg;
  std::filesystem::path data_dir;
  std::filesystem::path cache_dir;
  std::filesystem::path listen_dir;
  std::filesystem::path features_dir;
  std::shared_ptr<const GroupingEngine> engine;
  std::shared_ptr<SongOrganisation> songs;
  VantryOptions options;

  std::mutex conn_lock;  // guards conn
  base::sql::Connection conn;

  std::mutex loaded_features_lock;  // guards loaded_features
  std::map<std::string, std::shared_ptr<const std::any>> loaded_features;

  std::mutex scored_keys_lock;  // guards scored_keys
  std::set<std::string> scored_keys;

  std::mutex status_lock;  // guards status and status_seq; taken before file_errors_lock
  ScanStatus status;
  uint64_t status_seq = 0;  // counts status changes

  std::mutex file_errors_lock;  // guards file_errors (path text -> message, byte order)
  std::map<std::string, std::string> file_errors;

  std::mutex subscribers_lock;  // guards subscribers and status_seq_sent
  std::vector<base::Sender<CoreEvent>> subscribers;
  uint64_t status_seq_sent = 0;  // the newest status change sent out

  std::mutex queue_lock;  // guards queue
  std::condition_variable queue_cv;
  WorkQueue queue;

  std::mutex claims_lock;  // guards claimed_keys
  std::condition_variable claims_cv;
  std::set<std::string> claimed_keys;

  std::mutex regroup_lock;  // serialises regroup passes; taken before conn_lock

  // Every FFmpeg child runs in this group, so the worker's stop can end them.
  base::ChildGroup children;

  // The status updaters: the only way the status changes. Each sends
  // CoreEvent::Status after releasing the status lock, when something changed.
  void set_progress(bool busy, uint64_t pending, uint64_t in_flight, uint32_t waiting, uint32_t done);
  void set_scanning();
  void set_last_scan_at(std::string time_text);
  void set_current(std::string file_name);
  void clear_current();

  // Sends the event to every subscriber; drops subscribers that are gone.
  void broadcast_event(const CoreEvent& event);

  // One regroup pass under the regroup lock; LibraryChanged when it changed.
  base::Status regroup_and_notify(const std::optional<RegroupHint>& hint);
  // The same pass for a caller that already holds regroup_lock.
  base::Status regroup_and_notify_locked(const std::optional<RegroupHint>& hint);

 private:
  void update_status(const std::function<void(ScanStatus&)>& change);
  // Sends a status change unless a newer one went out first.
  void broadcast_status(uint64_t seq, ScanStatus status);
};

}  // namespace vantry_core
