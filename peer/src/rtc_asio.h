#pragma once
// The rtc task's runtime over Boost.Asio: UDP sockets with one receive task
// each (feeding the inbox, waiting while its datagram channel is full, and
// pausing 5 ms after a receive error), the STUN server and ".local" lookups,
// the route probe and the random source. The rtc task itself runs
// elsewhere (run_rtc, on a thread of its own); only the receive tasks and
// lookups run on the executor given here.

#include <functional>
#include <memory>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include "rtc_inbox.h"
#include "rtc_state.h"

namespace peer {

webrtc::IpAddress to_ip_address(const boost::asio::ip::address& address);
webrtc::SocketAddress to_socket_address(const boost::asio::ip::udp::endpoint& endpoint);
boost::asio::ip::udp::endpoint to_endpoint(const webrtc::SocketAddress& address);

// A UDP socket of the address's family: IPv6-only for IPv6, 1 MiB buffers
// both ways (refusals ignored), non-blocking, bound. The first failing
// step's error, the socket closed.
base::Result<std::shared_ptr<boost::asio::ip::udp::socket>> bind_udp_socket(const boost::asio::any_io_executor& executor,
                                                                             const boost::asio::ip::udp::endpoint& at);

class AsioRtcRuntime final : public RtcRuntime {
 public:
  // `interfaces` enumerates the machine's addresses (empty on failure).
  AsioRtcRuntime(boost::asio::any_io_executor executor, std::shared_ptr<RtcInbox> inbox,
                 std::function<std::vector<boost::asio::ip::address>()> interfaces);

  std::vector<webrtc::IpAddress> interface_addresses() override;
  base::Result<Bound> open_socket(const webrtc::IpAddress& ip) override;
  void resolve_stun_server(const std::string& host, uint16_t port) override;
  void resolve_local_candidate(const std::string& candidate, const std::string& phone,
                               const std::string& sid) override;
  std::optional<webrtc::IpAddress> routed_local_address(const webrtc::SocketAddress& server) override;
  TransactionId random_transaction_id() override;

 private:
  boost::asio::any_io_executor executor_;
  std::shared_ptr<RtcInbox> inbox_;
  std::function<std::vector<boost::asio::ip::address>()> interfaces_;
};

}  // namespace peer
