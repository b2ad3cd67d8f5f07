#pragma once
// Name lookups that never hold up a stop. The system resolver blocks for as
// long as a DNS server or an unanswered multicast name takes: seconds, or
// without end with a resolver a test puts in its place. So each lookup runs
// on a thread of its own, "peer-lookup", that nobody joins. That thread
// holds the resolver and the lookup's answer by share and touches nothing
// else: whoever stops waiting (a stop of the pool, a cancelled meeting
// connection) leaves it to end harmlessly whenever the resolver returns.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "base/error.h"

namespace peer {

using Addresses = std::vector<boost::asio::ip::address>;
// A blocking lookup of a host's addresses, in the resolver's order; an
// error when it fails or finds none. Called on a lookup's own thread.
using NameResolver = std::function<base::Result<Addresses>(const std::string& host)>;

// The system resolver (getaddrinfo, through Asio), for the address
// families configured on the machine.
base::Result<Addresses> system_name_lookup(const std::string& host);

// Lookups running at once, per NameLookups; beyond it a lookup fails at
// once. Waiters are few (the pool's threads, one meeting connection), so
// only lookups nobody waits for any more come near it.
inline constexpr size_t kMaxLookupThreads = 16;

// One lookup's answer, shared with its thread.
class NameLookup {
 public:
  NameLookup();
  ~NameLookup();
  NameLookup(const NameLookup&) = delete;
  NameLookup& operator=(const NameLookup&) = delete;

  // Waits for the answer; none once `stop` is asked for.
  std::optional<base::Result<Addresses>> wait(const std::stop_token& stop);
  // The answer, when there is one.
  std::optional<base::Result<Addresses>> answer();
  // A descriptor of the lookup's own that is readable once it is answered,
  // for a wait on an I/O loop (which waits on a copy); -1 when the system
  // gave none, and then the answer is there at once.
  int ready_fd() const { return ready_fd_; }

  // The lookup's thread, once.
  void give(base::Result<Addresses> answer);

 private:
  std::mutex lock_;  // guards answer_
  std::condition_variable_any answered_;
  std::optional<base::Result<Addresses>> answer_;
  int ready_fd_ = -1;
};

class NameLookups {
 public:
  explicit NameLookups(NameResolver resolver);

  // Starts looking up `host` on a thread of its own. Any thread. An IP
  // address is answered at once, and so is a lookup that cannot start
  // (kMaxLookupThreads running, no thread), with the error.
  std::shared_ptr<NameLookup> start(const std::string& host);
  // Lookups whose thread is still running, answered or waited for or not.
  size_t running() const { return shared_->running.load(); }

 private:
  struct Shared {
    NameResolver resolver;
    std::atomic<size_t> running{0};
  };
  std::shared_ptr<Shared> shared_;
};

}  // namespace peer
