#pragma once
// Pairing a phone through a one-time code: the pairing link, the name shown
// to the user and the bounds on what a request may send. The state is
// PairingState (pairing_state.h); the Link takes the requests and the
// user's answers (link_pairing.cpp).

#include <string>
#include <string_view>

#include "peer/crypto.h"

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

}  // namespace peer
