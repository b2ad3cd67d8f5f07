// A phone's pair-request body, relayed by the meeting point from anyone who
// knows the vantry id: any body never crashes, every answer is one JSON
// object of bounded size, and a prompt's name is cleaned and short. The
// first byte chooses: bit 0 a code is open, bit 1 the request is signed
// (its "mac" replaced with the right one for its name, so it waits for the
// user), bit 2 the user allows it (else denies), bit 3 it comes from a
// stranger rather than the paired phone; the rest is the body. Seeds name
// the fixed keys of fuzz_link.h.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/text.h"
#include "fuzz_link.h"
#include "pairing.h"

namespace {

constexpr std::array<uint8_t, 16> kSecret = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// The body with the MAC a phone holding the code would send for its name;
// as it was when it has no text "name".
std::string signed_body(std::string_view body, const std::string& vantry_id, const std::string& from) {
  auto read = base::json::read(body);
  if (!read || !read->is_object() || !(*read)["name"].is_string()) return std::string(body);
  const std::string text = peer::pair_text(vantry_id, from, (*read)["name"].get<std::string>());
  const auto mac = peer::hmac_sha256(kSecret, {reinterpret_cast<const uint8_t*>(text.data()), text.size()});
  (*read)["mac"] = peer::encode_base64url(mac);
  return read->dump();
}

// A prompt shows no control or bidirectional character and at most 40 of them.
void check_prompt_name(const std::string& name) {
  size_t pos = 0, count = 0;
  bool clean = true;
  while (pos < name.size()) {
    const auto d = base::text::decode_utf8(name, pos);
    const char32_t c = d.code_point;
    clean = clean && c >= 0x20 && !(c >= 0x7F && c <= 0x9F) && c != 0x061C && c != 0x200E && c != 0x200F &&
            !(c >= 0x202A && c <= 0x202E) && !(c >= 0x2066 && c <= 0x2069);
    pos += d.length;
    ++count;
  }
  if (clean && count <= 40) return;
  std::fprintf(stderr, "prompt name not cleaned: %.300s\n", name.c_str());
  abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  auto& f = peer_fuzz::fuzz_link();
  static auto events = f.shared->subscribe();
  if (!f.meeting) f.connect();
  const uint8_t flags = data[0];
  const std::string& from = flags & 8 ? f.stranger.vantry_id : f.paired.vantry_id;
  std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
  if (flags & 2) body = signed_body(body, f.shared->identity().vantry_id, from);

  f.shared->with_pairing([&](peer::PairingState& p) {
    p = peer::PairingState{};
    if (flags & 1) p.start(kSecret, f.now + std::chrono::minutes(5));
  });
  peer::handle_pair_message(*f.shared, from, body);
  while (auto event = events.try_recv()) {
    const auto* prompt = std::get_if<peer::events::PairRequest>(&*event);
    if (!prompt) continue;
    check_prompt_name(prompt->request.phone_name);
    (void)f.shared->pairing_respond(prompt->request.request_id, flags & 4);
  }
  f.drain_meeting();
  while (events.try_recv()) {
  }
  // As it was: the one paired phone, as stored at the start.
  if (flags & 8) (void)f.shared->store().remove_phone(from);
  f.reset_paired_phone();
  return 0;
}
