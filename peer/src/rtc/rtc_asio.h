#pragma once
// The connection task's runtime over Boost.Asio: UDP sockets with one
// receive task each on the phone link's loop (handing every datagram to the
// loop as it arrives, pausing 5 ms after a receive error), the STUN server
// and ".local" lookups as jobs of the blocking pool (several at once), each
// waiting for its lookup (name_lookup.h) only until the pool stops, the
// route probe and the random source.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include "name_lookup.h"
#include "rtc/rtc_state.h"
#include "serve/serve_blocking.h"
#include "rtc/stun_client.h"

namespace peer {

webrtc::IpAddress to_ip_address(const boost::asio::ip::address& address);
webrtc::SocketAddress to_socket_address(const boost::asio::ip::udp::endpoint& endpoint);
boost::asio::ip::udp::endpoint to_endpoint(const webrtc::SocketAddress& address);

// A UDP socket of the address's family: IPv6-only for IPv6, 1 MiB buffers
// both ways (refusals ignored), non-blocking, bound. The first failing
// step's error, the socket closed.
base::Result<std::shared_ptr<boost::asio::ip::udp::socket>> bind_udp_socket(const boost::asio::any_io_executor& executor,
                                                                             const boost::asio::ip::udp::endpoint& at);

// What a lookup's answer gives: the STUN server's address to use, and a
// ".local" candidate rewritten with the address found (none when the
// lookup failed).
std::optional<webrtc::SocketAddress> stun_server_found(const base::Result<Addresses>& found, uint16_t port);
std::optional<std::string> local_candidate_found(const base::Result<Addresses>& found, std::string_view candidate);

// Called on the loop thread with each datagram as it is received.
using DatagramSink = std::function<void(const webrtc::SocketAddress& local, const webrtc::SocketAddress& remote,
                                        std::span<const uint8_t> bytes)>;

class AsioRtcRuntime final : public RtcRuntime {
 public:
  // `interfaces` enumerates the machine's addresses (empty on failure).
  // Sockets and their receive tasks live on `executor` (the loop's).
  AsioRtcRuntime(boost::asio::any_io_executor executor, WorkPool& pool, std::shared_ptr<NameLookups> lookups,
                 DatagramSink sink, std::function<std::vector<boost::asio::ip::address>()> interfaces);

  std::vector<webrtc::IpAddress> interface_addresses() override;
  base::Result<Bound> open_socket(const webrtc::IpAddress& ip) override;
  void resolve_stun_server(const std::string& host, uint16_t port) override;
  void resolve_local_candidate(JobOwner owner, const std::string& candidate, const std::string& phone,
                               const std::string& sid) override;
  std::optional<webrtc::IpAddress> routed_local_address(const webrtc::SocketAddress& server) override;
  TransactionId random_transaction_id() override;

 private:
  boost::asio::any_io_executor executor_;
  WorkPool& pool_;
  std::shared_ptr<NameLookups> lookups_;
  std::shared_ptr<DatagramSink> sink_;
  std::function<std::vector<boost::asio::ip::address>()> interfaces_;
};

}  // namespace peer
