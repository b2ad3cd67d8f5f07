/*
 * Builds the pairing link and the phone name shown to the user, as pure text functions without
 * shared state. The link percent-encodes only the meeting URL; the id and key go in as given.
 */
#include "pairing/pairing.h"

#include "base/percent.h"
#include "base/text.h"

namespace peer {

std::string encode_link_component(std::string_view text) { return base::percent_encode(text, "!'()*"); }

std::string pairing_link(std::string_view app_url, std::string_view vantry_id, std::string_view public_key,
                         ByteView secret, std::string_view meeting_url) {
  while (!app_url.empty() && app_url.back() == '/') app_url.remove_suffix(1);
  std::string link(app_url);
  link += "/#pair=1&s=";
  link += vantry_id;
  link += "&k=";
  link += public_key;
  link += "&p=";
  link += encode_base64url(secret);
  link += "&m=";
  link += encode_link_component(meeting_url);
  return link;
}

std::string displayed_phone_name(std::string_view name) {
  std::string out;
  size_t pos = 0;
  for (int count = 0; pos < name.size() && count < 40;) {
    const auto d = base::text::decode_utf8(name, pos);
    // Skipped characters don't use up the 40, so a name of 5 marks and 40 letters keeps all its
    // letters.
    if (!base::text::is_control_or_bidi(d.code_point)) {
      out.append(name.substr(pos, d.length));
      ++count;
    }
    pos += d.length;
  }
  return out;
}

}  // namespace peer
