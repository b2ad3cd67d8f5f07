/*
 * Judges one sealed message from a phone and keeps no state between calls. read_phone_signal runs
 * its checks one after another and stops at the first that fails: an unpaired sender, an envelope
 * that doesn't open or a bad time gives a Refused with its log line, while malformed content gives
 * an empty result. What passes becomes a command tagged with the sender and its "sid", or a
 * Forget. ice_servers_from_ready stands apart and only filters a server list.
 */
#include "link/phone_signal.h"

#include <cstdlib>

#include <fmt/format.h>

#include "base/json_read.h"
#include "peer/crypto.h"

namespace peer {

namespace {

constexpr int64_t kMaxSignalAgeMs = 120'000;

constexpr std::string_view kNotPaired = "signal from a phone that isn't paired; ignored";
constexpr std::string_view kStale = "signal too old or from the future; ignored";

// Either way, inclusive; an unsigned value above the signed range is no
// usable time.
bool fresh(const nlohmann::json& msg, int64_t now) {
  const auto ts = msg.is_object() ? msg.find("ts") : msg.end();
  if (ts == msg.end() || !ts->is_number_integer()) return false;
  if (ts->is_number_unsigned() && ts->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return false;
  // The subtraction is done in 128 bits because a sender's extreme "ts", such as INT64_MIN, would
  // overflow 64. With now at 1,000,000, a "ts" of 880,000 differs by 120,000 and passes; 879,999
  // doesn't.
  const __int128 diff = static_cast<__int128>(now) - ts->get<int64_t>();
  return (diff < 0 ? -diff : diff) <= kMaxSignalAgeMs;
}

}  // namespace

SignalRead read_phone_signal(const std::optional<PhoneRecord>& phone, const std::string& vantry_id,
                             int64_t now_millis, const std::string& from, std::string_view body) {
  if (!phone) return signal_read::Refused{kNotPaired, std::string(kNotPaired)};
  const auto key = parse_phone_public_key(phone->pub);
  if (!key) return {};
  auto plain = open_signal(phone->k, *key, from, vantry_id, body);
  // The kind stays fixed while the line carries the error's text, so different errors count as one
  // kind.
  if (!plain) return signal_read::Refused{"signal refused", fmt::format("signal refused: {}", plain.error().display())};
  const auto read = base::json::read(*plain);
  if (!read) return {};
  const nlohmann::json& msg = *read;
  if (!fresh(msg, now_millis)) return signal_read::Refused{kStale, std::string(kStale)};
  const auto sid = msg.find("sid");
  if (sid == msg.end() || !sid->is_string()) return {};
  std::string sid_text = sid->get<std::string>();
  const auto t = msg.find("t");
  if (t == msg.end() || !t->is_string()) return {};

  if (*t == "offer") {
    const auto sdp = msg.find("sdp");
    if (sdp == msg.end() || !sdp->is_string()) return {};
    return RtcCommand(rtc::Offer{from, std::move(sid_text), sdp->get<std::string>()});
  }
  if (*t == "ice") {
    std::optional<std::string> line;
    // A missing or malformed candidate still yields a command, with its line left empty.
    if (const auto c = msg.find("candidate"); c != msg.end() && c->is_object()) {
      if (const auto inner = c->find("candidate"); inner != c->end() && inner->is_string())
        line = inner->get<std::string>();
    }
    return RtcCommand(rtc::Candidate{from, std::move(sid_text), std::move(line)});
  }
  if (*t == "bye") {
    if (const auto reason = msg.find("reason"); reason != msg.end() && *reason == "forget")
      return signal_read::Forget{std::move(sid_text)};
    return RtcCommand(rtc::Bye{from, std::move(sid_text)});
  }
  return {};
}

std::vector<std::string> ice_servers_from_ready(const std::vector<nlohmann::json>& servers) {
  std::vector<std::string> out;
  const auto keep_stun_url = [&](const nlohmann::json& url) {
    if (url.is_string() && url.get<std::string>().starts_with("stun:")) out.push_back(url.get<std::string>());
  };
  for (const nlohmann::json& server : servers) {
    if (!server.is_object()) continue;
    const auto urls = server.find("urls");
    if (urls == server.end()) continue;
    // "urls" may be one text or an array of them; "turn:" and "stuns:" entries fail the prefix
    // test in both forms.
    if (urls->is_array()) {
      for (const auto& u : *urls) keep_stun_url(u);
    } else {
      keep_stun_url(*urls);
    }
  }
  return out;
}

}  // namespace peer
