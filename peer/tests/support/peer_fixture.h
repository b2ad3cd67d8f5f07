#pragma once
// A phone link in-process: a store in a temp folder, a fresh identity,
// hand-driven clocks, a capturing meeting connection and rtc channel. And
// what the tests of a link started for real share: a phone paired before
// the start, and its signals as the meeting point relays them.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/channel.h"
#include "peer/crypto.h"
#include "peer/peer.h"
#include "peer/store.h"
#include "shared.h"
#include "support/no_library.h"
#include "support/temp_dir.h"

namespace peer_test {

// A phone with its own key pair.
struct TestPhone {
  peer::PrivateKey key = peer::generate_identity_key();
  peer::Identity id = peer::identity_from_key(key);
  const std::string& device_id() const { return id.vantry_id; }

  // `text` sealed with key k for the desktop `vantry_id`, in the message the
  // meeting point relays to it.
  nlohmann::json relayed_signal(peer::ByteView k, const std::string& vantry_id, const std::string& text,
                                std::span<const uint8_t, 12> iv) const {
    return {{"t", "msg"},
            {"from", device_id()},
            {"kind", "signal"},
            {"body", peer::seal_signal(k, key, device_id(), vantry_id, text, iv)}};
  }
};

// The record of `phone` paired with key k, every byte of it `k_byte`.
inline peer::PhoneRecord paired_record(const TestPhone& phone, uint8_t k_byte = 7,
                                       std::string paired_at = "2026-01-01T00:00:00.000Z") {
  peer::PhoneRecord r;
  r.device_id = phone.device_id();
  r.name = "Phone";
  r.pub = phone.id.public_key;
  r.k.fill(k_byte);
  r.paired_at = std::move(paired_at);
  return r;
}

// Stores a phone paired before the link starts, in the paired-phones store
// at `store` (the link's is "peers.sqlite3" in its data folder).
inline ::testing::AssertionResult store_paired_phone(const std::filesystem::path& store,
                                                     const peer::PhoneRecord& record) {
  auto opened = peer::PeerStore::open(store);
  if (!opened) return ::testing::AssertionFailure() << opened.error().display();
  if (auto stored = (*opened)->upsert_phone(record); !stored)
    return ::testing::AssertionFailure() << stored.error().display();
  return ::testing::AssertionSuccess();
}

// Waits up to `limit` for a link started for real to be ready at the
// meeting point: signals go out only then.
inline ::testing::AssertionResult meeting_connected(peer::Peer& started,
                                                    std::chrono::seconds limit = std::chrono::seconds(10)) {
  auto events = started.subscribe();
  const auto until = std::chrono::steady_clock::now() + limit;
  peer::PeerEvent event;
  while (started.status().meeting != peer::MeetingState::Connected)
    if (events.recv_until(until, event) != base::RecvStatus::Ok)
      return ::testing::AssertionFailure() << "the meeting point's connection wasn't ready within " << limit.count()
                                           << " s";
  return ::testing::AssertionSuccess();
}

class PeerFixture {
 public:
  TempDir tmp;
  std::chrono::steady_clock::time_point mono = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  int64_t wall = 1767225600000;  // 2026-01-01T00:00:00.000Z
  base::Receiver<peer::RtcCommand> rtc;
  std::optional<base::Receiver<peer::MeetingOutgoing>> meeting;
  std::shared_ptr<peer::PeerShared> shared;

  explicit PeerFixture(peer::PeerConfig config = default_config()) {
    auto [rtc_tx, rtc_rx] = base::channel<peer::RtcCommand>();
    rtc = std::move(rtc_rx);
    peer::PeerClock clock;
    clock.monotonic = [this] { return mono; };
    clock.wall_millis = [this] { return wall; };
    auto store = peer::PeerStore::open(tmp / "peers.sqlite3");
    shared = std::make_shared<peer::PeerShared>(std::move(config), peer::identity_from_key(peer::generate_identity_key()),
                                                std::make_shared<NoLibrary>(), std::move(*store), std::move(rtc_tx),
                                                std::move(clock));
  }

  static peer::PeerConfig default_config() {
    peer::PeerConfig c;
    c.meeting_url = "wss://meet.example.test/";
    c.app_url = "https://app.example.test/";
    c.vantry_name = "Studio";
    return c;
  }

  const std::string& vantry_id() const { return shared->identity().vantry_id; }

  // A meeting connection becomes ready: a fresh outgoing queue in the slot.
  void connect() {
    auto [tx, rx] = base::channel<peer::MeetingOutgoing>();
    meeting = std::move(rx);
    shared->set_meeting_sender(std::move(tx));
  }
  void disconnect() {
    shared->set_meeting_sender(std::nullopt);
    meeting.reset();
  }

  // What the connection would write, in order; each is reported written.
  std::vector<nlohmann::json> written() {
    std::vector<nlohmann::json> out;
    if (!meeting) return out;
    while (auto m = meeting->try_recv()) {
      out.push_back(nlohmann::json::parse(m->text));
      shared->meeting_message_written(*m);
    }
    return out;
  }
  // Queued texts taken off without being written (the connection dropped).
  std::vector<peer::MeetingOutgoing> dropped() {
    std::vector<peer::MeetingOutgoing> out;
    if (!meeting) return out;
    while (auto m = meeting->try_recv()) out.push_back(std::move(*m));
    return out;
  }

  std::vector<peer::RtcCommand> rtc_commands() {
    std::vector<peer::RtcCommand> out;
    while (auto c = rtc.try_recv()) out.push_back(std::move(*c));
    return out;
  }

  // Stores a phone paired with key k.
  peer::PhoneRecord pair(const TestPhone& phone, uint8_t k_byte = 7, std::string paired_at = "2026-01-01T00:00:00.000Z") {
    auto r = paired_record(phone, k_byte, std::move(paired_at));
    EXPECT_TRUE(shared->store().upsert_phone(r));
    return r;
  }
};

template <class T>
std::vector<T> drain(base::Receiver<T>& rx) {
  std::vector<T> out;
  while (auto v = rx.try_recv()) out.push_back(std::move(*v));
  return out;
}

}  // namespace peer_test
