/*
 * Adapts webrtc::Rtc to the ConnectionStack interface by plain forwarding, and builds such
 * adapters with the program's buffer limits. The factory hands each one over as a unique_ptr, so
 * the caller decides when it is closed and destroyed.
 */
#include "rtc/rtc_stack.h"

#include "serve/serve_replies.h"

namespace peer {

namespace {

class WebrtcStack final : public ConnectionStack {
 public:
  explicit WebrtcStack(std::unique_ptr<webrtc::Rtc> rtc) : rtc_(std::move(rtc)) {}

  base::Status add_local_candidate(webrtc::Candidate candidate) override {
    return rtc_->add_local_candidate(std::move(candidate));
  }
  void add_remote_candidate(const webrtc::Candidate& candidate) override { rtc_->add_remote_candidate(candidate); }
  base::Result<std::string> accept_offer(const webrtc::sdp::Offer& offer) override {
    return rtc_->accept_offer(offer);
  }
  bool accepts(const webrtc::Input& input) const override { return rtc_->accepts(input); }
  base::Status handle_input(const webrtc::Input& input) override { return rtc_->handle_input(input); }
  base::Status handle_timeout(webrtc::Instant now) override { return rtc_->handle_timeout(now); }
  base::Result<webrtc::Output> poll_output() override { return rtc_->poll_output(); }
  bool channel_open(uint16_t channel) const override { return rtc_->channel_open(channel); }
  webrtc::WriteResult write(uint16_t channel, std::span<const uint8_t> data, bool binary) override {
    return rtc_->write(channel, data, binary);
  }
  size_t buffered_amount(uint16_t channel) const override { return rtc_->buffered_amount(channel); }
  // The class has no destructor that does this, so an owner calls close() before letting go of the
  // instance, as handle_offer does on its failure paths and RtcState does at the end.
  void close() override { rtc_->disconnect(); }

 private:
  std::unique_ptr<webrtc::Rtc> rtc_;
};

}  // namespace

webrtc::RtcConfig connection_stack_config() {
  webrtc::RtcConfig config;
  config.send_buffer_limit = kSendBufferLimit;
  config.send_message_floor = kMaxCtlMessage;
  return config;
}

// Passes two times on: `now` on the caller's clock and `wall`, read here from wall_millis_ as
// milliseconds since the epoch. On failure the error goes to the caller and no adapter is made.
base::Result<std::unique_ptr<ConnectionStack>> WebrtcStackFactory::create(webrtc::Instant now) {
  const std::chrono::system_clock::time_point wall{std::chrono::milliseconds(wall_millis_())};
  auto rtc = webrtc::Rtc::create(connection_stack_config(), now, wall);
  if (!rtc) return base::fail(std::move(rtc).error());
  return std::make_unique<WebrtcStack>(std::move(*rtc));
}

}  // namespace peer
