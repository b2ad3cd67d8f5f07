/*
 * Turns a sealed message from a paired phone into an event for the rtc task. The stored record of
 * the sender gives the keys that open the envelope, so nothing in the body is read before the
 * sender is found and the seal holds. Then the time, the session id and the type are checked, and
 * a message that fails is dropped without an answer. The second function picks the STUN URLs out
 * of a server list and shares no state with the first.
 */
#include "phone_signal.h"

#include <cstdlib>

#include "base/json_read.h"
#include "base/log.h"

namespace peer {

namespace {

const std::shared_ptr<spdlog::logger>& meeting_log() {
  static const auto log = base::log::get("peer::meeting");
  return log;
}

constexpr int64_t kMaxSignalAgeMs = 120'000;

}  // namespace

void handle_phone_signal(PeerShared& shared, const std::string& from, std::string_view body) {
  auto phone = shared.store().get_phone(from);
  if (!phone || !*phone) {
    meeting_log()->info("signal from a phone that isn't paired; ignored");
    return;
  }
  const auto key = parse_phone_public_key((*phone)->pub);
  if (!key) return;
  auto plain = open_signal((*phone)->k, *key, from, shared.identity().vantry_id, body);
  if (!plain) {
    meeting_log()->info("signal refused: {}", plain.error().display());
    return;
  }
  const auto read = base::json::read(*plain);
  if (!read) return;
  const nlohmann::json& msg = *read;

  const auto ts = msg.is_object() ? msg.find("ts") : msg.end();
  bool fresh = false;
  // is_number_integer also holds for unsigned values, which is why the range is checked before
  // get<int64_t>. A fraction or a text leaves fresh false.
  if (ts != msg.end() && (ts->is_number_integer())) {
    // An unsigned value above the signed range is no usable time.
    if (ts->is_number_unsigned() && ts->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
      fresh = false;
    } else {
      const int64_t sent = ts->get<int64_t>();
      const int64_t now = shared.clock().wall_millis();
      // Widened to 128 bits because a sent value near INT64_MIN would overflow a 64-bit
      // subtraction. A difference of 120000 either way is still fresh; 120001 is not.
      const __int128 diff = static_cast<__int128>(now) - sent;
      fresh = (diff < 0 ? -diff : diff) <= kMaxSignalAgeMs;
    }
  }
  if (!fresh) {
    meeting_log()->info("signal too old or from the future; ignored");
    return;
  }
  const auto sid = msg.find("sid");
  if (sid == msg.end() || !sid->is_string()) return;
  const std::string sid_text = sid->get<std::string>();
  const auto t = msg.find("t");
  if (t == msg.end() || !t->is_string()) return;

  if (*t == "offer") {
    const auto sdp = msg.find("sdp");
    if (sdp == msg.end() || !sdp->is_string()) return;
    (void)shared.send_rtc(rtc::Offer{from, sid_text, sdp->get<std::string>()});
  } else if (*t == "ice") {
    // The text sits one level down, as {"candidate": {"candidate": "..."}}. Without it the event
    // still goes out, with line empty.
    std::optional<std::string> line;
    if (const auto c = msg.find("candidate"); c != msg.end() && c->is_object()) {
      if (const auto inner = c->find("candidate"); inner != c->end() && inner->is_string())
        line = inner->get<std::string>();
    }
    (void)shared.send_rtc(rtc::Candidate{from, sid_text, std::move(line)});
  } else if (*t == "bye") {
    // A bye with the reason "forget" also removes the stored phone; the session gets its Bye in
    // both cases.
    if (const auto reason = msg.find("reason"); reason != msg.end() && *reason == "forget")
      (void)shared.remove_phone(from, false);
    (void)shared.send_rtc(rtc::Bye{from, sid_text});
  }
}

std::vector<std::string> ice_servers_from_ready(const std::vector<nlohmann::json>& servers) {
  std::vector<std::string> out;
  const auto keep_stun_url = [&](const nlohmann::json& url) {
    // The match is case-sensitive and includes the colon, so "turn:" and "stuns:" URLs are left
    // out.
    if (url.is_string() && url.get<std::string>().starts_with("stun:")) out.push_back(url.get<std::string>());
  };
  for (const nlohmann::json& server : servers) {
    if (!server.is_object()) continue;
    const auto urls = server.find("urls");
    if (urls == server.end()) continue;
    // "urls" may be one string or an array of them; both forms go through the same filter.
    if (urls->is_array()) {
      for (const auto& u : *urls) keep_stun_url(u);
    } else {
      keep_stun_url(*urls);
    }
  }
  return out;
}

}  // namespace peer
