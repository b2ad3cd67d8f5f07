#pragma once
// The phone-link state the fuzz targets drive, made once per process: fixed
// keys (so seeds can name the phone and the desktop), one paired phone, a
// store in a temporary folder, a made-up clock and a meeting queue that the
// targets read back. Nothing here runs a thread.

#include <stdlib.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "base/channel.h"
#include "base/json_read.h"
#include "base/log.h"
#include "pairing.h"
#include "peer/crypto.h"
#include "shared.h"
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

struct FuzzLink {
  std::filesystem::path dir;
  peer::Instant now = peer::Instant{} + std::chrono::hours(1);
  int64_t wall = 1767225600000;  // 2026-01-01T00:00:00.000Z
  std::shared_ptr<peer::PeerShared> shared;
  std::optional<base::Receiver<peer::RtcCommand>> rtc;
  std::optional<base::Receiver<peer::MeetingOutgoing>> meeting;
  peer::Identity paired = peer::identity_from_key(fixed_key(33));
  peer::Identity stranger = peer::identity_from_key(fixed_key(65));

  FuzzLink() {
    char pattern[] = "/tmp/peer-fuzz-XXXXXX";
    if (!mkdtemp(pattern)) abort();
    dir = pattern;
    peer::PeerConfig config;
    config.meeting_url = "wss://meet.example.test/";
    config.app_url = "https://app.example.test/";
    config.vantry_name = "Studio";
    peer::PeerClock clock;
    clock.monotonic = [this] { return now; };
    clock.wall_millis = [this] { return wall; };
    auto store = peer::PeerStore::open(dir / "peers.sqlite3");
    if (!store) abort();
    auto [rtc_tx, rtc_rx] = base::channel<peer::RtcCommand>();
    rtc = std::move(rtc_rx);
    shared = std::make_shared<peer::PeerShared>(std::move(config), peer::identity_from_key(fixed_key(1)),
                                                std::make_shared<peer_test::NoLibrary>(), std::move(*store),
                                                std::move(rtc_tx), std::move(clock));
    reset_paired_phone();
  }

  // The paired phone as first stored.
  void reset_paired_phone() {
    peer::PhoneRecord phone{paired.vantry_id, "Phone", paired.public_key, {}, "2026-01-01T00:00:00.000Z", std::nullopt};
    phone.k.fill(7);
    if (!shared->store().upsert_phone(phone)) abort();
  }
  // A ready connection's queue in the sender slot.
  void connect() {
    auto [tx, rx] = base::channel<peer::MeetingOutgoing>();
    meeting = std::move(rx);
    shared->set_meeting_sender(std::move(tx));
  }

  // Every text queued for the meeting point, reported written.
  void drain_meeting() {
    if (!meeting) return;
    while (auto m = meeting->try_recv()) {
      check_outgoing(m->text);
      shared->meeting_message_written(*m);
    }
  }
  void drain_rtc() {
    while (rtc->try_recv()) {
    }
  }
};

// The one instance; never destroyed before exit, so nothing it holds is a leak.
inline FuzzLink& fuzz_link() {
  static FuzzLink* link = [] {
    base::log::add_sink(std::make_shared<CheckedLog>());
    auto* made = new FuzzLink;
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(fuzz_link().dir, ignored);
    });
    return made;
  }();
  return *link;
}

}  // namespace peer_fuzz
