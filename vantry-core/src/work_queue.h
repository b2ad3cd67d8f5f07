#pragma once
// The files waiting for a processor, newest modification first.

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace vantry_core {

struct FileJob {
  std::string file_id;
  std::filesystem::path path;
  std::string name;
  uint64_t size = 0;
  int64_t mtime = 0;  // ms since the epoch, 0 before 1970
};

// Guarded by SharedWorkQueue::lock.
struct WorkQueue {
  std::vector<FileJob> pending;  // ascending (mtime, name); the back is taken first
  std::set<std::string> queued_ids;
  std::set<std::string> in_flight_ids;
  uint64_t in_flight = 0;
  uint32_t done = 0;
  bool burst = false;
  bool stopping = false;

  bool idle() const { return pending.empty() && in_flight == 0; }
};

// The work queue the scans, the processors and the tempo thread share.
struct SharedWorkQueue {
  std::mutex lock;  // guards state
  // Notified, with the lock released, after a change of state that a
  // processor or the tempo thread waits for.
  std::condition_variable changed;
  WorkQueue state;
};

// A batch that leaves this many jobs pending lets every processor work.
inline constexpr size_t kBurstPending = 8;

// With the queue lock held. Drops a job already pending or in flight;
// otherwise inserts it in front of the jobs that compare equal to it.
void enqueue_job(WorkQueue& queue, FileJob job);

// With the queue lock held: one folder scan's jobs, in the order the scan
// made them; sets burst when kBurstPending or more jobs are then pending.
// The caller wakes the queue's waiters after releasing the lock.
void enqueue_batch(WorkQueue& queue, std::vector<FileJob> jobs);

}  // namespace vantry_core
