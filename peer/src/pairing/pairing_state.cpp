/*
 * Holds the rules by which one pairing code lets in at most one phone. start sets the code, admit
 * turns a request into a waiting entry under a new id, and take or take_to_allow removes the entry
 * for the user's answer. An Allow must finish with put_back when it failed or end_code when it
 * succeeded, because its secret stays in allowing_ until then. cancel and expire hand back what
 * they end, so the caller can answer those requests.
 */
#include "pairing/pairing_state.h"

#include <algorithm>

namespace peer {

namespace {

std::string new_request_id() {
  std::array<uint8_t, 16> b{};
  fill_random(b);
  // Sets the version and variant bits of a random (version 4) UUID: a byte 6 of 0xAB becomes 0x4B,
  // and a byte 8 of 0xFF becomes 0xBF.
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  const std::string h = hex_lower(b);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

}  // namespace

void PairingState::start(const std::array<uint8_t, 16>& secret, Instant deadline) {
  secret_ = secret;
  code_deadline_ = deadline;
}

PairingState::Admission PairingState::admit(Instant now, std::chrono::milliseconds wait,
                                            const std::string& vantry_id, const std::string& from,
                                            const std::string& pub, const std::string& name, ByteView mac,
                                            const nlohmann::json& req_id) {
  // The deadline itself is already too late: now equal to it gives Expired.
  if (!code_deadline_ || now >= *code_deadline_) return {Verdict::Expired, {}};
  // One prompt per device (a replay shows nothing new), and only a few at once.
  if (waiting_.size() >= kMaxWaiting) return {Verdict::Dropped, {}};
  for (const auto& [id, req] : waiting_)
    if (req.phone_id == from) return {Verdict::Dropped, {}};
  // The secret is far too long to guess, so a wrong MAC ends only its own
  // request: ending the code would let anyone block the real phone.
  if (!verify_pair_mac(secret_, vantry_id, from, name, mac)) return {Verdict::BadCode, {}};
  std::string id = new_request_id();
  // The request keeps its own copy of the secret, so a later start doesn't change which code it
  // belongs to.
  waiting_[id] = WaitingRequest{from, pub, name, now + wait, req_id, secret_};
  return {Verdict::Waiting, std::move(id)};
}

std::optional<WaitingRequest> PairingState::take(const std::string& request_id) {
  auto it = waiting_.find(request_id);
  if (it == waiting_.end()) return std::nullopt;
  WaitingRequest req = std::move(it->second);
  waiting_.erase(it);
  return req;
}

std::optional<WaitingRequest> PairingState::take_to_allow(const std::string& request_id) {
  auto it = waiting_.find(request_id);
  if (it == waiting_.end() || std::ranges::find(allowing_, it->second.secret) != allowing_.end()) return std::nullopt;
  // Recorded before take, which erases the entry that it points to.
  allowing_.push_back(it->second.secret);
  return take(request_id);
}

void PairingState::put_back(const std::string& request_id, WaitingRequest request) {
  std::erase(allowing_, request.secret);
  waiting_[request_id] = std::move(request);
}

std::vector<WaitingRequest> PairingState::end_code(const std::array<uint8_t, 16>& used) {
  code_deadline_.reset();
  std::erase(allowing_, used);
  std::vector<WaitingRequest> out;
  for (auto it = waiting_.begin(); it != waiting_.end();) {
    if (it->second.secret == used) {
      out.push_back(std::move(it->second));
      it = waiting_.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

PairingState::Ended PairingState::cancel() {
  Ended out;
  out.any = code_deadline_.has_value() || !waiting_.empty();
  code_deadline_.reset();
  for (auto& [id, req] : waiting_) out.requests.push_back(std::move(req));
  waiting_.clear();
  return out;
}

PairingState::Ended PairingState::expire(Instant now) {
  Ended out;
  // A code past its deadline stays set while requests wait. This test runs before the sweep below,
  // so when the last request expires in this call, the code ends in a later one.
  if (code_deadline_ && *code_deadline_ <= now && waiting_.empty()) {
    code_deadline_.reset();
    out.any = true;
  }
  for (auto it = waiting_.begin(); it != waiting_.end();) {
    if (it->second.deadline <= now) {
      out.requests.push_back(std::move(it->second));
      it = waiting_.erase(it);
    } else {
      ++it;
    }
  }
  if (!out.requests.empty()) out.any = true;
  return out;
}

}  // namespace peer
