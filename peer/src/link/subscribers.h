#pragma once
// The shell's event streams: every event goes to each stream opened before
// it, in order; a stream whose reader went is dropped; once closed, every
// stream ends after what it already holds and a later one at once. Any
// thread may call.

#include <mutex>
#include <vector>

#include "base/channel.h"
#include "peer/records.h"

namespace peer {

class Subscribers {
 public:
  base::Receiver<PeerEvent> subscribe() {
    auto [tx, rx] = base::channel<PeerEvent>();
    std::lock_guard guard(lock_);
    if (!closed_) senders_.push_back(std::move(tx));
    return std::move(rx);
  }
  void publish(const std::vector<PeerEvent>& events) {
    std::lock_guard guard(lock_);
    for (const PeerEvent& event : events)
      std::erase_if(senders_, [&](const base::Sender<PeerEvent>& s) { return !s.send(event); });
  }
  void close() {
    std::vector<base::Sender<PeerEvent>> dropped;
    std::lock_guard guard(lock_);
    closed_ = true;
    dropped.swap(senders_);
  }

 private:
  std::mutex lock_;  // guards both
  std::vector<base::Sender<PeerEvent>> senders_;
  bool closed_ = false;
};

}  // namespace peer
