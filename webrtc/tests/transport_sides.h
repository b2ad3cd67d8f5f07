#pragma once
// What the tests of two transports talking to each other share: the
// fingerprint one side pins for the other's certificate, and each side's
// transport with what its events have shown so far.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "webrtc/transport.h"

namespace webrtc {

inline sdp::Fingerprint fingerprint_for(const Certificate& certificate) {
  sdp::Fingerprint f;
  f.algorithm = "sha-256";
  for (size_t i = 0; i < certificate.fingerprint.size(); i += 3)
    f.digest.push_back(static_cast<uint8_t>(std::stoi(certificate.fingerprint.substr(i, 2), nullptr, 16)));
  return f;
}

struct TransportSide {
  std::unique_ptr<Transport> transport;
  std::vector<Event> events;
  bool connected = false;
  std::optional<std::string> failed;
  bool closed = false;
  std::map<uint16_t, ChannelOpened> opened;
  std::vector<uint16_t> channels_closed;
  std::vector<Message> messages;
  std::vector<uint16_t> low;
  size_t timer_wakeups = 0;  // handle_timeout calls: deadlines it asked for that came

  // Takes every event the transport has for now.
  void collect() {
    while (auto event = transport->poll_event()) {
      if (std::holds_alternative<Connected>(*event)) connected = true;
      if (auto* f = std::get_if<Failed>(&*event)) failed = f->reason;
      if (std::holds_alternative<Closed>(*event)) closed = true;
      if (auto* o = std::get_if<ChannelOpened>(&*event)) opened[o->id] = *o;
      if (auto* c = std::get_if<ChannelClosed>(&*event)) channels_closed.push_back(c->id);
      if (auto* m = std::get_if<Message>(&*event)) messages.push_back(std::move(*m));
      if (auto* l = std::get_if<BufferedAmountLow>(&*event)) low.push_back(l->id);
      events.push_back(std::move(*event));
    }
  }
};

}  // namespace webrtc
