/*
 * Merges four kinds of input into one blocking wait() for the rtc task. Senders on any thread
 * append under a single lock and signal a condition variable. Only the datagram queue is bounded:
 * a sender that finds it full gets its datagram back and leaves a callback that runs once there
 * may be room.
 */
#include "rtc_inbox.h"

namespace peer {

bool RtcInbox::push(auto& queue, auto value) {
  {
    std::lock_guard guard(lock_);
    if (closed_) return false;
    // Checked and appended under one lock, so nothing can enter a queue after close() has cleared
    // it.
    queue.push_back(std::move(value));
  }
  ready_.notify_one();
  return true;
}

bool RtcInbox::send_command(RtcCommand command) { return push(commands_, RtcInput(std::move(command))); }
// Shares the command queue, so it keeps its order relative to commands.
bool RtcInbox::send_stun_server(StunServerResolved resolved) { return push(commands_, RtcInput(resolved)); }
bool RtcInbox::send_core_event(vantry_core::CoreEvent event) { return push(core_events_, std::move(event)); }
bool RtcInbox::send_replies(BlockingReplies replies) { return push(replies_, std::move(replies)); }

std::optional<ReceivedDatagram> RtcInbox::try_send_datagram(ReceivedDatagram datagram, std::function<void()> on_room) {
  {
    std::lock_guard guard(lock_);
    if (closed_) return std::nullopt;
    if (datagrams_.size() >= capacity_) {
      // Registered under the same lock as the size check, so a slot freed in between cannot be
      // missed.
      room_waiters_.push_back(std::move(on_room));
      return datagram;
    }
    datagrams_.push_back(std::move(datagram));
  }
  ready_.notify_one();
  return std::nullopt;
}

std::optional<RtcInput> RtcInbox::wait(std::chrono::steady_clock::time_point deadline) {
  std::vector<std::function<void()>> waiters;
  std::optional<RtcInput> out;
  {
    std::unique_lock guard(lock_);
    const auto any = [&] {
      return !commands_.empty() || !datagrams_.empty() || !core_events_.empty() || !replies_.empty();
    };
    if (!ready_.wait_until(guard, deadline, any)) return std::nullopt;
    // A random starting queue keeps a busy one from starving the others: a start of 3 tries queues
    // 3, 0, 1, 2.
    const size_t start = std::uniform_int_distribution<size_t>(0, 3)(random_);
    for (size_t k = 0; k < 4 && !out; ++k) {
      switch ((start + k) % 4) {
        case 0:
          if (!commands_.empty()) {
            out = std::move(commands_.front());
            commands_.pop_front();
          }
          break;
        case 1:
          if (!datagrams_.empty()) {
            out = RtcInput(std::move(datagrams_.front()));
            datagrams_.pop_front();
            // One free slot wakes every waiter; those that find the queue full again simply
            // register anew.
            waiters.swap(room_waiters_);
          }
          break;
        case 2:
          if (!core_events_.empty()) {
            out = RtcInput(std::move(core_events_.front()));
            core_events_.pop_front();
          }
          break;
        case 3:
          if (!replies_.empty()) {
            out = RtcInput(std::move(replies_.front()));
            replies_.pop_front();
          }
          break;
      }
    }
  }
  // Run without the lock, since a callback that calls back into the inbox would otherwise
  // deadlock.
  for (auto& waiter : waiters)
    if (waiter) waiter();
  return out;
}

void RtcInbox::close() {
  std::vector<std::function<void()>> waiters;
  {
    std::lock_guard guard(lock_);
    closed_ = true;
    commands_.clear();
    datagrams_.clear();
    core_events_.clear();
    replies_.clear();
    // Waiting senders are woken too, so they can notice the closure and stop.
    waiters.swap(room_waiters_);
  }
  for (auto& waiter : waiters)
    if (waiter) waiter();
}

bool RtcInbox::closed() const {
  std::lock_guard guard(lock_);
  return closed_;
}

}  // namespace peer
