#pragma once
// Pairing a phone through a one-time code: the link, the phone's request,
// the user's answer, cancel and expiry. The state itself is PairingState
// (pairing_state.h), changed only through PeerShared::with_pairing; the
// lock is released before anything goes to the meeting point or to subscribers.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shared.h"

namespace peer {

// "{appUrl}/#pair=1&s={vantryId}&k={pub}&p={secret}&m={meetingUrl}" with the
// app URL's trailing "/" removed and the meeting URL percent-encoded.
std::string pairing_link(std::string_view app_url, std::string_view vantry_id, std::string_view public_key,
                         ByteView secret, std::string_view meeting_url);
// Every byte but A-Z a-z 0-9 and !'()*-._~ as %XX (upper-case hex).
std::string encode_link_component(std::string_view text);
// The first 40 Unicode scalar values of the name as sent.
std::string displayed_phone_name(std::string_view name);

// The longest `reqId` (as compact JSON) echoed back; a request with a longer
// one is dropped unanswered, so a stranger can't make each answer huge.
inline constexpr size_t kEchoedReqIdLimit = 1024;

// The longest phone name taken, in bytes as sent; a longer one is "bad_code".
inline constexpr size_t kSentNameLimit = 256;

// A "pair" body relayed from the phone `from` (its device id as the meeting
// point reported it). Never fails: bad input is dropped or denied.
void handle_pair_message(PeerShared& shared, const std::string& from, std::string_view body);
// Ends an expired code (when no request waits) and every expired request.
void expire_pair_requests(PeerShared& shared, Instant now);
// Queues a "pair.deny"; lost when no meeting connection is ready.
void send_pair_deny(PeerShared& shared, const std::string& phone_id, const nlohmann::json& req_id,
                    std::string_view reason);

}  // namespace peer
