/*
 * Runs blocking name lookups on detached threads and hands each answer to whoever still waits.
 * `start` returns a NameLookup shared with its thread; `give` stores the answer, then wakes
 * waiters on the condition variable and makes the descriptor readable. A shared counter caps the
 * threads, and a lookup that can't start is answered with its error, so callers handle both cases
 * alike.
 */
#include "name_lookup.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <exception>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/thread.h"

namespace peer {

base::Result<Addresses> system_name_lookup(const std::string& host) {
  boost::asio::io_context io;
  boost::asio::ip::udp::resolver resolver(io);
  boost::system::error_code ec;
  // A numeric service: the port is the caller's, and no services file is read.
  const auto results = resolver.resolve(host, "0", ec);
  if (ec) return base::fail("{}", ec.message());
  Addresses out;
  for (const auto& entry : results) out.push_back(entry.endpoint().address());
  if (out.empty()) return base::fail("no address");
  return out;
}

NameLookup::NameLookup() : ready_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

NameLookup::~NameLookup() {
  if (ready_fd_ >= 0) ::close(ready_fd_);
}

std::optional<base::Result<Addresses>> NameLookup::wait(const std::stop_token& stop) {
  std::unique_lock guard(lock_);
  // An answer already there wins over a stop: the predicate has the last word. It is copied out,
  // so later calls see it too.
  if (!answered_.wait(guard, stop, [&] { return answer_.has_value(); })) return std::nullopt;
  return answer_;
}

std::optional<base::Result<Addresses>> NameLookup::answer() {
  std::lock_guard guard(lock_);
  return answer_;
}

void NameLookup::give(base::Result<Addresses> answer) {
  {
    std::lock_guard guard(lock_);
    // The first answer stays. It is stored before either wake-up, so a woken waiter finds it.
    if (answer_) return;
    answer_ = std::move(answer);
  }
  answered_.notify_all();
  if (ready_fd_ >= 0) {
    const uint64_t one = 1;
    // A full counter is still readable: the write can only add to it.
    (void)!::write(ready_fd_, &one, sizeof one);
  }
}

NameLookups::NameLookups(NameResolver resolver) : shared_(std::make_shared<Shared>()) {
  shared_->resolver = std::move(resolver);
}

std::shared_ptr<NameLookup> NameLookups::start(const std::string& host) {
  auto lookup = std::make_shared<NameLookup>();
  if (lookup->ready_fd() < 0) {
    lookup->give(base::fail("no descriptor for a name lookup"));
    return lookup;
  }
  // An address written out is its own answer, without a thread.
  boost::system::error_code not_address;
  const auto literal = boost::asio::ip::make_address(host, not_address);
  if (!not_address) {
    lookup->give(Addresses{literal});
    return lookup;
  }
  // fetch_add returns the count before this lookup: 15 starts the sixteenth, 16 is refused.
  // Claiming before checking keeps two callers from both taking the last place.
  if (shared_->running.fetch_add(1) >= kMaxLookupThreads) {
    shared_->running.fetch_sub(1);
    lookup->give(base::fail("{} name lookups running already", kMaxLookupThreads));
    return lookup;
  }
  // The thread's own shares: nothing it touches goes before it ends.
  auto thread = base::spawn_named("peer-lookup", [shared = shared_, lookup, host] {
    // An exception leaving the thread would end the process and leave waiters unanswered.
    try {
      lookup->give(shared->resolver(host));
    } catch (const std::exception& e) {
      lookup->give(base::fail("{}", e.what()));
    }
    shared->running.fetch_sub(1);
  });
  if (!thread) {
    // The thread's body never ran, so the place is given back here.
    shared_->running.fetch_sub(1);
    lookup->give(base::fail(thread.error().context("starting a name lookup")));
    return lookup;
  }
  thread->detach();
  return lookup;
}

}  // namespace peer
