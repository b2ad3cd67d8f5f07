#pragma once
// What the tests of a phone link share: a phone with its own keys, its
// stored record and its signals as the meeting point relays them; a phone
// paired before a link started for real, and the wait for that link to be
// ready at the meeting point.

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
#include "peer/identity.h"
#include "peer/peer.h"
#include "peer/store.h"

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

template <class T>
std::vector<T> drain(base::Receiver<T>& rx) {
  std::vector<T> out;
  while (auto v = rx.try_recv()) out.push_back(std::move(*v));
  return out;
}

}  // namespace peer_test
