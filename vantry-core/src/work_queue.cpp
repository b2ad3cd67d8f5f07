/*
 * Keeps the pending jobs sorted as they arrive and free of repeats by file_id, so the newest can
 * be taken from the back without a search.
 */
#include "work_queue.h"

#include <algorithm>

namespace vantry_core {

namespace {
bool job_less(const FileJob& a, const FileJob& b) {
  if (a.mtime != b.mtime) return a.mtime < b.mtime;
  return a.name < b.name;  // byte order; a prefix sorts first
}
}  // namespace

void enqueue_job(WorkQueue& queue, FileJob job) {
  if (queue.in_flight_ids.count(job.file_id)) return;
  if (!queue.queued_ids.insert(job.file_id).second) return;
  // Of two equal jobs the earlier is taken first, since the back goes first.
  auto at = std::lower_bound(queue.pending.begin(), queue.pending.end(), job, job_less);
  queue.pending.insert(at, std::move(job));
}

void enqueue_batch(WorkQueue& queue, std::vector<FileJob> jobs) {
  for (FileJob& job : jobs) enqueue_job(queue, std::move(job));
  if (queue.pending.size() >= kBurstPending) queue.burst = true;
}

}  // namespace vantry_core
