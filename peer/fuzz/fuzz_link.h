#pragma once
// The phone-link state the fuzz targets drive, made once per process: the
// Link of link_harness.h with fixed keys (so seeds can name the phone and
// the desktop), one paired phone in its set, made-up times and the texts
// for the meeting point read back. No file, no socket, no thread.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "base/json_read.h"
#include "base/log.h"
#include "pairing/pairing.h"
#include "peer/crypto.h"
#include "support/link_harness.h"
#include "support/no_library.h"

namespace peer_fuzz {

// Seeds use these: the desktop's key is the scalar 1..32, the paired phone's
// 33..64 and the stranger's 65..96 (each byte i+1 of its 32).
inline peer::PrivateKey fixed_key(uint8_t first) {
  std::array<uint8_t, 32> scalar{};
  for (size_t i = 0; i < scalar.size(); ++i) scalar[i] = static_cast<uint8_t>(first + i);
  return *peer::PrivateKey::from_bytes(scalar);
}

// The longest text the phone link writes to the meeting point in answer to
// outside input: a "pair.deny" or "pair.accept" with the longest reqId
// echoed, escaped once more as the "body" text.
inline constexpr size_t kAnswerLimit = 4 * peer::kEchoedReqIdLimit;

// Aborts unless `text` is one JSON object within kAnswerLimit.
inline void check_outgoing(const std::string& text) {
  const auto read = base::json::read(text);
  if (read && read->is_object() && text.size() <= kAnswerLimit) return;
  std::fprintf(stderr, "bad text for the meeting point (%zu bytes): %.300s\n", text.size(), text.c_str());
  abort();
}

// Aborts on a log line with a control character or longer than 1,000 bytes:
// outside text reaches the log escaped and cut.
class CheckedLog final : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const std::string_view text(msg.payload.data(), msg.payload.size());
    const bool clean = text.size() <= 1000 && std::none_of(text.begin(), text.end(), [](char c) {
      return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
    });
    if (clean) return;
    std::fprintf(stderr, "log line not escaped or cut (%zu bytes): %.300s\n", text.size(), std::string(text).c_str());
    abort();
  }
  void flush_() override {}
};

// A secret inside a pairing link ("&p=...&"); empty when there is none.
inline peer::Bytes link_secret(const std::string& url) {
  const size_t start = url.find("&p=");
  if (start == std::string::npos) return {};
  const size_t end = url.find('&', start + 3);
  auto secret = peer::decode_base64url(url.substr(start + 3, end == std::string::npos ? end : end - start - 3));
  return secret ? *secret : peer::Bytes{};
}

struct FuzzLink {
  peer::Identity paired = peer::identity_from_key(fixed_key(33));
  peer::Identity stranger = peer::identity_from_key(fixed_key(65));
  peer_test::LinkHarness h{peer_test::harness_config(), std::make_shared<peer_test::NoLibrary>(),
                           peer::identity_from_key(fixed_key(1))};

  FuzzLink() { reset_paired_phone(); }

  // The paired phone as first stored.
  void reset_paired_phone() {
    peer::PhoneRecord phone{paired.vantry_id, "Phone", paired.public_key, {}, "2026-01-01T00:00:00.000Z", std::nullopt};
    phone.k.fill(7);
    h.phones.put(phone);
    h.phones.clear_removal(paired.vantry_id);
  }

  // Every text waiting for the meeting point, checked and reported written.
  void drain_meeting() {
    while (auto t = h.link->meeting_next_transmit()) {
      check_outgoing(t->text);
      h.turn([&](peer::Link& link, peer::Instant now) { link.meeting_written(now, *t); });
    }
  }
  // The effects kept so far go: nothing grows from one input to the next.
  void forget_effects() {
    h.events.clear();
    h.writes.clear();
    h.replies.clear();
  }
};

// The one instance; never destroyed before exit, so nothing it holds is a leak.
inline FuzzLink& fuzz_link() {
  static FuzzLink* link = [] {
    base::log::add_sink(std::make_shared<CheckedLog>());
    return new FuzzLink;
  }();
  return *link;
}

}  // namespace peer_fuzz
