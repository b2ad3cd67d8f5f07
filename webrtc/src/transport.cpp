#include "webrtc/transport.h"

namespace webrtc {
namespace {

// Placeholder until the DTLS and SCTP layers land: accepts input, never connects.
class PendingTransport final : public Transport {
 public:
  void handle_datagram(std::span<const uint8_t>, Instant) override {}
  std::optional<Bytes> poll_transmit() override { return std::nullopt; }
  std::optional<Instant> poll_timeout() override { return std::nullopt; }
  void handle_timeout(Instant) override {}
  std::optional<Event> poll_event() override { return std::nullopt; }
  base::Result<Write> write(uint16_t, std::span<const uint8_t>, bool) override {
    return base::fail("not connected");
  }
  size_t buffered_amount(uint16_t) const override { return 0; }
  void set_buffered_amount_low_threshold(uint16_t, size_t) override {}
  bool is_open(uint16_t) const override { return false; }
  void close_channel(uint16_t) override {}
  void close() override {}
};

}  // namespace

base::Result<std::unique_ptr<Transport>> Transport::create(TransportConfig, Instant) {
  return std::make_unique<PendingTransport>();
}

}  // namespace webrtc
