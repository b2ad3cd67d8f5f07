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
#include "pairing/pairing.h"

namespace {

// The body with the MAC a phone holding the code would send for its name;
// as it was when it has no text "name".
std::string signed_body(std::string_view body, peer::ByteView secret, const std::string& vantry_id,
                        const std::string& from) {
  auto read = base::json::read(body);
  if (!read || !read->is_object() || !(*read)["name"].is_string()) return std::string(body);
  const std::string text = peer::pair_text(vantry_id, from, (*read)["name"].get<std::string>());
  const auto mac = peer::hmac_sha256(secret, {reinterpret_cast<const uint8_t*>(text.data()), text.size()});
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
  auto& h = f.h;
  static const bool connected = [&] {
    h.connect();
    f.drain_meeting();
    return true;
  }();
  (void)connected;
  const uint8_t flags = data[0];
  const std::string& from = flags & 8 ? f.stranger.vantry_id : f.paired.vantry_id;
  std::string body(reinterpret_cast<const char*>(data + 1), size - 1);

  h.turn([](peer::Link& link, peer::Instant now) { link.pairing_cancel(now); });
  peer::Bytes secret;
  if (flags & 1) secret = peer_fuzz::link_secret(h.turn([](peer::Link& link, peer::Instant now) {
                   return link.pairing_start(now);
                 }).url);
  if (flags & 2) body = signed_body(body, secret, h.vantry_id(), from);
  // As the meeting point relays it: its text is JSON, so any bytes that are
  // no UTF-8 arrive replaced.
  h.text(nlohmann::json{{"t", "msg"}, {"from", from}, {"kind", "pair"}, {"body", body}}.dump(
      -1, ' ', false, nlohmann::json::error_handler_t::replace));
  for (const auto& event : h.take_events()) {
    const auto* prompt = std::get_if<peer::events::PairRequest>(&event);
    if (!prompt) continue;
    check_prompt_name(prompt->request.phone_name);
    (void)h.ask([&](peer::Link& link, peer::Instant now, uint64_t call) {
      link.pairing_respond(now, call, prompt->request.request_id, flags & 4);
    });
  }
  f.drain_meeting();
  h.turn([](peer::Link& link, peer::Instant now) { link.pairing_cancel(now); });
  f.drain_meeting();
  // As it was: the one paired phone, as stored at the start.
  if (flags & 8) {
    h.phones.erase(from);
    h.phones.clear_removal(from);
  }
  f.reset_paired_phone();
  f.forget_effects();
  return 0;
}
