#pragma once
// What the connection task reaches outside itself: the phone link, its
// sockets and the runtime around it (interfaces, sockets, name lookups).
// The Link and the runtime bind them to the real things; tests fake them.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>
#include <webrtc/address.h>

#include "base/error.h"
#include "peer/records.h"
#include "rtc/stun_client.h"
#include "serve/serve_blocking.h"

namespace peer {

// The phone link as the connection task reaches it.
class PeerPort {
 public:
  virtual ~PeerPort() = default;
  // The stored phone's name; none when it is not paired.
  virtual std::optional<std::string> phone_name(const std::string& device_id) = 0;
  // Seals and relays a signal to a stored phone; no result, never retried.
  virtual void send_signal(const std::string& device_id, const nlohmann::json& message) = 0;
  virtual void set_phone_link(const std::string& device_id, std::vector<std::string> sids,
                              std::optional<ConnectionPath> path) = 0;
  // Milliseconds since 1970 UTC, for the signals' "ts".
  virtual int64_t wall_millis() = 0;
};

// One bound local UDP socket, shared with its receive task (which only
// receives, and hands each datagram to the loop). Destroying the last share
// ends that task.
class DatagramSocket {
 public:
  virtual ~DatagramSocket() = default;
  // One attempt without waiting; an empty code when it was sent.
  virtual std::error_code try_send(std::span<const uint8_t> bytes, const webrtc::SocketAddress& destination) = 0;
};

// The runtime around the task: interfaces, sockets, name lookups.
class RtcRuntime {
 public:
  virtual ~RtcRuntime() = default;
  // The machine's interface addresses as enumerated (unfiltered); empty on
  // an enumeration error.
  virtual std::vector<webrtc::IpAddress> interface_addresses() = 0;
  // A socket bound to (ip, port 0) with its receive task running, and the
  // local address it got; an error when any step fails.
  struct Bound {
    std::shared_ptr<DatagramSocket> socket;
    webrtc::SocketAddress local_address;
  };
  virtual base::Result<Bound> open_socket(const webrtc::IpAddress& ip) = 0;
  // Starts a lookup of the STUN server on the blocking pool, answered with
  // Link::stun_server_resolved; not waited for.
  virtual void resolve_stun_server(const std::string& host, uint16_t port) = 0;
  // Starts a lookup of a phone's ".local" candidate on the blocking pool
  // (as the job of `owner`, the connection's), answered with
  // Link::local_candidate_resolved; not waited for.
  virtual void resolve_local_candidate(JobOwner owner, const std::string& candidate, const std::string& phone,
                                       const std::string& sid) = 0;
  // The local IP the system routes to `server`; none on any failure.
  virtual std::optional<webrtc::IpAddress> routed_local_address(const webrtc::SocketAddress& server) = 0;
  virtual TransactionId random_transaction_id() = 0;
};

}  // namespace peer
