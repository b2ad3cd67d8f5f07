#pragma once
// The WebRTC stack as the rtc task sees it: one instance per phone
// connection, made by a factory. The real one wraps webrtc::Rtc; tests put
// a scripted fake in its place.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include <base/error.h>
#include <base/time.h>
#include <webrtc/candidate.h>
#include <webrtc/rtc.h>
#include <webrtc/sdp.h>

namespace peer {

// A connection's data channels allow this much buffered for sending, eight
// times the stack's default, so byte ranges keep the path full.
inline constexpr size_t kSendBufferLimit = 1048576;

class ConnectionStack {
 public:
  virtual ~ConnectionStack() = default;
  virtual base::Status add_local_candidate(webrtc::Candidate candidate) = 0;
  virtual void add_remote_candidate(const webrtc::Candidate& candidate) = 0;
  // The answer's SDP text, or why the offer cannot be answered.
  virtual base::Result<std::string> accept_offer(const webrtc::sdp::Offer& offer) = 0;
  virtual bool accepts(const webrtc::Input& input) const = 0;
  virtual base::Status handle_input(const webrtc::Input& input) = 0;
  virtual base::Status handle_timeout(webrtc::Instant now) = 0;
  // A transmit, an event, or the wake-up instant (which ends a round).
  virtual base::Result<webrtc::Output> poll_output() = 0;
  // Whether the data channel with this id is there and open for writing.
  virtual bool channel_open(uint16_t channel) const = 0;
  virtual webrtc::WriteResult write(uint16_t channel, std::span<const uint8_t> data, bool binary) = 0;
  // Bytes written to the channel and not yet sent, what SCTP still holds
  // unsent included (webrtc::Rtc::buffered_amount): once it reads 0, what
  // was written to this channel leaves ahead of anything written next, on
  // any channel. Flow control across channels adds it up per channel.
  virtual size_t buffered_amount(uint16_t channel) const = 0;
  // Ends the connection before the instance is destroyed.
  virtual void close() = 0;
};

class StackFactory {
 public:
  virtual ~StackFactory() = default;
  // A new instance, or why none could be made (the certificate, say).
  virtual base::Result<std::unique_ptr<ConnectionStack>> create(webrtc::Instant now) = 0;
};

// Instances of webrtc::Rtc with the stack's defaults and a send-buffer
// limit of kSendBufferLimit. Each certificate comes from the installed crypto
// set, valid from the moment the instance is made.
// Each stack's DTLS certificate is made valid from the wall clock's time
// (milliseconds since 1970 UTC, the phone link's clock).
class WebrtcStackFactory final : public StackFactory {
 public:
  explicit WebrtcStackFactory(std::function<int64_t()> wall_millis = [] { return base::now_millis(); })
      : wall_millis_(std::move(wall_millis)) {}
  base::Result<std::unique_ptr<ConnectionStack>> create(webrtc::Instant now) override;

 private:
  std::function<int64_t()> wall_millis_;
};

// The configuration WebrtcStackFactory uses.
webrtc::RtcConfig connection_stack_config();

}  // namespace peer
