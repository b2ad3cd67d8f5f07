#pragma once
// A few named threads for work that may wait on the database, FFmpeg, the
// disk or the network, so no host thread ever does.

#include <functional>
#include <thread>
#include <vector>

#include "base/channel.h"

namespace quillmate {

class BlockingPool {
 public:
  explicit BlockingPool(unsigned threads = 4);
  // Runs every job already queued, then joins the threads.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues a job; never waits. A job must not throw (callers catch).
  void post(std::function<void()> job);

 private:
  base::Sender<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
};

}  // namespace quillmate
