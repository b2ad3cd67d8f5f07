#pragma once
// The phone link's one loop: a Boost.Asio I/O context run by one thread, on
// which the Link lives. Every input reaches the Link through turn() on that
// thread (the meeting connection's reads and writes, the UDP receives, the
// deadline timer) or through post() from any other thread (the shell's
// calls, core events, the blocking pool's outcomes); each is handed the one
// time of the phone link's clock. After every input the turn ends the same
// way: the Link's due work (turn_end), its effects carried out through the
// outlets, the sockets flushed, the timer set to the next deadline and the
// meeting connection's writer rung.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "clock.h"
#include "link/link.h"

namespace peer {

class LinkLoop {
 public:
  // Where the effects go. Each is called on the loop thread, must not block
  // and must not call back into the loop but through post().
  struct Outlets {
    std::function<void(std::vector<PeerEvent>&)> events;
    // In order; a ticketed outcome comes back through post().
    std::function<void(StoreWrite)> store;
    std::function<void(ShellReply)> reply;
  };

  LinkLoop(boost::asio::io_context& io, PeerClock clock, Outlets outlets);
  LinkLoop(const LinkLoop&) = delete;
  LinkLoop& operator=(const LinkLoop&) = delete;

  // On the loop thread: the Link to drive, from now on.
  void attach(std::unique_ptr<Link> link);
  // On the loop thread: the Link's last turn (Link::quit, its writes to the
  // store outlet), then the Link goes (its stacks closed, its sockets with
  // them); the timer stops and later inputs are dropped.
  void close();
  bool attached() const { return link_ != nullptr; }
  Link& link() { return *link_; }

  Instant now() const { return clock_.monotonic(); }
  const PeerClock& clock() const { return clock_; }
  boost::asio::io_context& io() { return io_; }

  // On the loop thread: one input, then the turn's end. Returns what
  // `input` returns (a default value once closed).
  template <class F>
  auto turn(F&& input) -> std::invoke_result_t<F&, Link&, Instant> {
    using R = std::invoke_result_t<F&, Link&, Instant>;
    if (!link_) {
      if constexpr (std::is_void_v<R>)
        return;
      else
        return R{};
    }
    const Instant at = now();
    if constexpr (std::is_void_v<R>) {
      input(*link_, at);
      end_turn(at);
    } else {
      R out = input(*link_, at);
      end_turn(at);
      return out;
    }
  }
  // Any thread: `task` runs as a turn on the loop (dropped once closed).
  void post(LoopTask task);

  // The meeting connection's writer looks at its queue when rung; rung
  // after every turn. Empty: no writer.
  void set_meeting_bell(std::function<void()> bell) { bell_ = std::move(bell); }

  // How often the deadline timer has fired (for the count of wake-ups).
  uint64_t timer_wakes() const { return timer_wakes_; }
  // When the deadline timer fires, on the steady clock.
  std::chrono::steady_clock::time_point timer_expiry() const { return timer_.expiry(); }

 private:
  void end_turn(Instant at);
  void arm(Instant deadline);

  boost::asio::io_context& io_;
  const PeerClock clock_;
  const Outlets outlets_;
  std::unique_ptr<Link> link_;
  boost::asio::steady_timer timer_;
  std::optional<Instant> armed_;
  std::function<void()> bell_;
  uint64_t timer_wakes_ = 0;
};

}  // namespace peer
