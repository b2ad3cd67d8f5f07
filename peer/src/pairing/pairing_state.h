#pragma once
// The pairing code and the requests waiting for the user's answer, as plain
// state: every change is given the time it happens at, and nothing here
// sends, logs, locks or reads a clock. The Link keeps the one instance on
// the phone link's loop and turns the outcomes into messages and events
// (link_pairing.cpp).

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "clock.h"
#include "peer/crypto.h"

namespace peer {

struct WaitingRequest {
  std::string phone_id;
  std::string pub;
  std::string name;  // exactly as sent
  Instant deadline;
  nlohmann::json req_id;
  // The secret that was active when the request arrived.
  std::array<uint8_t, 16> secret{};
};

class PairingState {
 public:
  // A new code: its secret and deadline replace the previous ones; waiting
  // requests stay as they are.
  void start(const std::array<uint8_t, 16>& secret, Instant deadline);

  // A code is active or a request waits.
  bool open() const { return code_deadline_.has_value() || !waiting_.empty(); }

  // Requests that may wait at once.
  static constexpr size_t kMaxWaiting = 8;

  enum class Verdict { Expired, Waiting, BadCode, Dropped };
  struct Admission {
    Verdict verdict;
    std::string request_id;  // Waiting only
  };
  // A request whose fields were checked: no active code (or `now` not
  // before its deadline) is Expired; a device with a request waiting, or
  // `kMaxWaiting` requests waiting, is Dropped; a MAC that `verify_pair_mac` refuses
  // is BadCode and leaves the code open; else the request waits until
  // `now + wait` under a fresh request id.
  Admission admit(Instant now, std::chrono::milliseconds wait, const std::string& vantry_id,
                  const std::string& from, const std::string& pub, const std::string& name, ByteView mac,
                  const nlohmann::json& req_id);

  // The waiting request, taken out; none when it is not waiting.
  std::optional<WaitingRequest> take(const std::string& request_id);
  // As take, for the user's Allow; also none while another request that
  // came with the same secret is being allowed, so two Allows at once can't
  // pair two phones with one code. That lasts until put_back or end_code.
  std::optional<WaitingRequest> take_to_allow(const std::string& request_id);
  // Back under its id, with the deadline it had.
  void put_back(const std::string& request_id, WaitingRequest request);
  // One code pairs one phone: ends the active code and takes, in id order,
  // every request still waiting that came with `used` (the allowed
  // request's secret). Requests of an earlier code keep waiting.
  std::vector<WaitingRequest> end_code(const std::array<uint8_t, 16>& used);

  struct Ended {
    bool any = false;  // something ended: the one event to send
    std::vector<WaitingRequest> requests;
  };
  // Ends the code and takes every waiting request, in id order; `any` when
  // a code was active or a request waited.
  Ended cancel();
  // Ends a code past its deadline when no request waits, then takes every
  // request past its own; `any` when either happened.
  Ended expire(Instant now);

 private:
  std::array<uint8_t, 16> secret_{};
  std::optional<Instant> code_deadline_;  // the code is active while set
  std::map<std::string, WaitingRequest> waiting_;
  // The secrets of requests being allowed, each between take_to_allow and its end.
  std::vector<std::array<uint8_t, 16>> allowing_;
};

}  // namespace peer
