#include "link/loop.h"

#include <algorithm>

#include <boost/asio/post.hpp>

namespace peer {

LinkLoop::LinkLoop(boost::asio::io_context& io, PeerClock clock, Outlets outlets)
    : io_(io), clock_(std::move(clock)), outlets_(std::move(outlets)), timer_(io) {}

void LinkLoop::attach(std::unique_ptr<Link> link) {
  link_ = std::move(link);
  turn([](Link&, Instant) {});
}

void LinkLoop::close() {
  bell_ = nullptr;
  // The Link's last turn: the writes that leave the store as the user left it.
  turn([](Link& link, Instant at) { link.quit(at); });
  link_.reset();
  armed_.reset();
  timer_.cancel();
  bell_ = nullptr;
}

void LinkLoop::post(LoopTask task) {
  boost::asio::post(io_, [this, task = std::move(task)]() mutable {
    if (link_) turn(task);
  });
}

void LinkLoop::end_turn(Instant at) {
  link_->turn_end(at);
  LinkEffects effects = link_->take_effects();
  if (!effects.events.empty()) outlets_.events(effects.events);
  for (StoreWrite& write : effects.store_writes) outlets_.store(std::move(write));
  for (ShellReply& reply : effects.replies) outlets_.reply(std::move(reply));
  link_->flush_sockets();
  arm(link_->next_deadline(at));
  if (bell_) bell_();
}

void LinkLoop::arm(Instant deadline) {
  if (armed_ == deadline) return;
  armed_ = deadline;
  // From the clock's reading now, not the turn's start: the turn took time.
  timer_.expires_after(std::max(deadline - now(), Instant::duration::zero()));
  timer_.async_wait([this, deadline](const boost::system::error_code& ec) {
    // A wait replaced by a later one, or the loop's end.
    if (ec || !link_ || armed_ != deadline) return;
    armed_.reset();
    ++timer_wakes_;
    turn([](Link&, Instant) {});
  });
}

}  // namespace peer
