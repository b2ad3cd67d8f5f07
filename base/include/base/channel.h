#pragma once
// Unbounded multi-sender, single-receiver channel.
//
// Senders are copyable; when the last sender is gone the receiver sees
// Closed once the queue is drained. A send fails once the receiver is gone.
// A receiver that waits on something else (an event loop) is told of each
// arrival through set_notify instead of blocking in recv.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace base {

enum class RecvStatus { Ok, Timeout, Closed };

namespace detail {
template <class T>
struct ChannelState {
  std::mutex lock;  // guards everything below
  std::condition_variable ready;
  std::deque<T> items;
  size_t senders = 0;
  bool receiver_alive = true;
  std::function<void()> notify;
};
}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& o) : state_(o.state_) { attach(); }
  Sender(Sender&& o) noexcept : state_(std::move(o.state_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(state_, o.state_);
    return *this;
  }
  ~Sender() { detach(); }

  // False when the receiver is gone (the value is dropped).
  bool send(T value) const {
    if (!state_) return false;
    {
      std::lock_guard guard(state_->lock);
      if (!state_->receiver_alive) return false;
      state_->items.push_back(std::move(value));
      if (state_->notify) state_->notify();
    }
    state_->ready.notify_one();
    return true;
  }
  bool receiver_alive() const {
    if (!state_) return false;
    std::lock_guard guard(state_->lock);
    return state_->receiver_alive;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel();
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) { attach(); }
  void attach() {
    if (!state_) return;
    std::lock_guard guard(state_->lock);
    ++state_->senders;
  }
  void detach() {
    if (!state_) return;
    bool last;
    {
      std::lock_guard guard(state_->lock);
      last = --state_->senders == 0;
      if (last && state_->notify) state_->notify();
    }
    if (last) state_->ready.notify_all();
    state_.reset();
  }
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    close();
    state_ = std::move(o.state_);
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // Blocks until a value arrives; nullopt once every sender is gone.
  std::optional<T> recv() {
    std::unique_lock guard(state_->lock);
    state_->ready.wait(guard, [&] { return !state_->items.empty() || state_->senders == 0; });
    return pop(guard);
  }
  // Waits until `deadline`; Timeout when nothing came, Closed when all senders are gone.
  template <class Clock, class Duration>
  RecvStatus recv_until(std::chrono::time_point<Clock, Duration> deadline, T& out) {
    std::unique_lock guard(state_->lock);
    if (!state_->ready.wait_until(guard, deadline,
                                  [&] { return !state_->items.empty() || state_->senders == 0; }))
      return RecvStatus::Timeout;
    auto v = pop(guard);
    if (!v) return RecvStatus::Closed;
    out = std::move(*v);
    return RecvStatus::Ok;
  }
  template <class Rep, class Period>
  RecvStatus recv_for(std::chrono::duration<Rep, Period> timeout, T& out) {
    return recv_until(std::chrono::steady_clock::now() + timeout, out);
  }
  // Never blocks: a value, or nullopt when none is queued.
  std::optional<T> try_recv() {
    std::unique_lock guard(state_->lock);
    if (state_->items.empty()) return std::nullopt;
    return pop(guard);
  }
  // True once every sender is gone and nothing is left to take.
  bool closed() const {
    std::lock_guard guard(state_->lock);
    return state_->items.empty() && state_->senders == 0;
  }
  // `notify` runs after every value sent from now on, and once when the last
  // sender goes; at once too when a value is already waiting or every sender
  // is gone. It runs on the sending thread under the channel's lock, so it
  // must be quick and must not touch this channel. Once a later call (an
  // empty function included) returns, the earlier one is neither running
  // nor called again.
  void set_notify(std::function<void()> notify) {
    std::lock_guard guard(state_->lock);
    state_->notify = std::move(notify);
    if (state_->notify && (!state_->items.empty() || state_->senders == 0)) state_->notify();
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel();
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}
  std::optional<T> pop(std::unique_lock<std::mutex>&) {
    if (state_->items.empty()) return std::nullopt;
    T v = std::move(state_->items.front());
    state_->items.pop_front();
    return v;
  }
  void close() {
    if (!state_) return;
    std::lock_guard guard(state_->lock);
    state_->receiver_alive = false;
    state_->items.clear();
    state_->notify = nullptr;
  }
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto state = std::make_shared<detail::ChannelState<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace base
