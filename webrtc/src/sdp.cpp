/*
 * Turns an SDP offer into a checked Offer and writes the matching answer. parse_offer first splits
 * the text into lines under fixed limits and gathers attributes for the session and for each media
 * section. It then picks the data-channel section and checks the values it needs, with the
 * session's ICE credentials, fingerprints and setup as fallback. write_answer repeats the offered
 * sections in order and accepts only the chosen one, so it relies on the checks made while
 * parsing.
 */
#include "webrtc/sdp.h"

#include "sdp_text.h"

#include <base/log.h>

namespace webrtc::sdp {
namespace {

// Holds the attributes of the session or of one media section. Most values stay as text until the
// data section is known, so a bad setup or password in an unused section does not fail the offer.
struct Attributes {
  std::optional<std::string> ufrag, pwd, setup, mid, sctp_port, max_message_size;
  std::vector<std::string> fingerprints;
  bool bundle_only = false;
  bool end_of_candidates = false;
  std::vector<Candidate> candidates;
};

bool is_ice_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Both bounds are inclusive: with a minimum of 4, "ab+/" passes and "abc" fails.
bool ice_chars(std::string_view s, size_t min, size_t max) {
  if (s.size() < min || s.size() > max) return false;
  for (char c : s)
    if (!is_ice_char(c)) return false;
  return true;
}

// A token of RFC 8866 (mids and media names are reflected into the answer).
bool is_token(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  for (unsigned char c : s) {
    if (c <= 0x20 || c >= 0x7F) return false;
    if (c == '"' || c == '(' || c == ')' || c == ',' || c == '/' || c == ':' || c == ';' || c == '<' || c == '=' ||
        c == '>' || c == '?' || c == '@' || c == '[' || c == '\\' || c == ']' || c == '{' || c == '}')
      return false;
  }
  return true;
}

// Numbers in SDP lines are at most 64-bit.
template <class T>
bool read_number(std::string_view s, T& out) {
  // Twenty digits are enough for the largest 64-bit value, 18446744073709551615. A narrower T
  // still refuses what it cannot hold, such as 65536 for 16 bits.
  return detail::read_decimal(s, 20, out);
}

// Returns -1 for a character that is not a hex digit, so callers must test the sign before they
// combine digits.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The algorithm name is matched without regard to case. An unknown algorithm gives nullopt just
// like bad hex, and parse_offer then refuses the offer.
std::optional<Fingerprint> parse_fingerprint(std::string_view value) {
  auto space = value.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  Fingerprint fp;
  fp.algorithm = detail::ascii_lower(value.substr(0, space));
  std::string_view hex = value.substr(space + 1);
  while (!hex.empty() && hex.front() == ' ') hex.remove_prefix(1);
  size_t expected = 0;
  if (fp.algorithm == "sha-1") expected = 20;
  else if (fp.algorithm == "sha-224") expected = 28;
  else if (fp.algorithm == "sha-256") expected = 32;
  else if (fp.algorithm == "sha-384") expected = 48;
  else if (fp.algorithm == "sha-512") expected = 64;
  else return std::nullopt;
  // Each byte takes two digits, with a colon between bytes, so sha-256 needs 32 * 3 - 1 = 95
  // characters. This check keeps the loop's indexes in range.
  if (hex.size() != expected * 3 - 1) return std::nullopt;
  for (size_t i = 0; i < expected; ++i) {
    int hi = hex_value(hex[i * 3]);
    int lo = hex_value(hex[i * 3 + 1]);
    // The last byte has no colon after it; testing i + 1 first avoids a read past the end of hex.
    if (hi < 0 || lo < 0 || (i + 1 < expected && hex[i * 3 + 2] != ':')) return std::nullopt;
    fp.digest.push_back(uint8_t(hi << 4 | lo));
  }
  return fp;
}

// Runs of spaces count as one separator, so no field is empty. The results are views into s, which
// must outlive them; parse_offer also uses their position to find an offset.
std::vector<std::string_view> split_spaces(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    size_t start = i;
    while (i < s.size() && s[i] != ' ') ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

}  // namespace

// Writes the form that parse_fingerprint reads: a digest byte of 74 becomes "4A", with colons
// between bytes.
std::string Fingerprint::to_string() const {
  static const char* digits = "0123456789ABCDEF";
  std::string out = algorithm + " ";
  for (size_t i = 0; i < digest.size(); ++i) {
    if (i) out += ':';
    out += digits[digest[i] >> 4];
    out += digits[digest[i] & 15];
  }
  return out;
}

// Both active and actpass are answered with passive, so the answer settles the roles and never
// says actpass.
Setup answer_setup(Setup offered) {
  return offered == Setup::Passive ? Setup::Active : Setup::Passive;
}

// Stops at the first error. Line types and attributes it does not know are ignored, but their
// lines still have to meet the size and character rules.
base::Result<Offer> parse_offer(std::string_view text) {
  static const auto log = base::log::get("webrtc::sdp");
  if (text.empty()) return base::fail("empty offer");
  if (text.size() > kMaxOfferSize) return base::fail("offer over {} bytes", kMaxOfferSize);

  Offer offer;
  Attributes session;
  std::vector<Attributes> media;
  size_t line_count = 0;
  size_t attribute_count = 0;
  size_t candidate_count = 0;
  size_t at = 0;
  while (at < text.size()) {
    // Lines may end in CRLF or a bare LF, and the last one may have no line end at all.
    size_t end = text.find('\n', at);
    std::string_view line = text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    at = end == std::string_view::npos ? text.size() : end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    if (++line_count > kMaxLines) return base::fail("offer over {} lines", kMaxLines);
    if (line.size() > kMaxLineLength) return base::fail("offer line {} over {} bytes", line_count, kMaxLineLength);
    if (line.size() < 2 || line[0] < 'a' || line[0] > 'z' || line[1] != '=')
      return base::fail("offer line {} is not of the form x=value", line_count);
    // The unsigned type lets UTF-8 bytes from 0x80 up pass; as signed values they would compare
    // below 0x20. A stray CR is refused here, which matters because write_answer copies parts of
    // m-lines into its own lines.
    for (unsigned char c : line)
      if (c < 0x20 && c != '\t') return base::fail("offer line {} holds a control character", line_count);
    if (line_count == 1 && line != "v=0") return base::fail("offer does not start with v=0");
    std::string_view value = line.substr(2);

    if (line[0] == 'm') {
      if (offer.sections.size() == kMaxMediaSections)
        return base::fail("offer with over {} media sections", kMaxMediaSections);
      auto fields = split_spaces(value);
      if (fields.size() < 4) return base::fail("offer line {} is a bad m-line", line_count);
      MediaSection section;
      section.media = std::string(fields[0]);
      // A port may carry a count, as in "9/2", of which only the 9 is read. Without a slash, find
      // returns npos and the whole field is kept.
      std::string_view port = fields[1].substr(0, fields[1].find('/'));
      if (!is_token(fields[0]) || !read_number(port, section.port))
        return base::fail("offer line {} is a bad m-line", line_count);
      section.proto = std::string(fields[2]);
      // fields[3] points into value, so the pointer difference is its offset. For "audio 9
      // UDP/TLS/RTP/SAVPF 111 0" that is 26, and formats becomes "111 0" with its spacing intact.
      size_t formats_at = size_t(fields[3].data() - value.data());
      section.formats = std::string(value.substr(formats_at));
      offer.sections.push_back(std::move(section));
      // Keeps media and offer.sections the same length, as later code uses one index for both.
      media.emplace_back();
      continue;
    }
    if (line[0] != 'a') continue;
    if (++attribute_count > kMaxAttributes) return base::fail("offer with over {} attributes", kMaxAttributes);

    // Attributes before the first m-line belong to the session, later ones to the latest section.
    // The reference is taken anew for each line because emplace_back can move the elements.
    Attributes& attrs = media.empty() ? session : media.back();
    auto colon = value.find(':');
    std::string_view name = value.substr(0, colon);
    std::string_view arg = colon == std::string_view::npos ? std::string_view{} : value.substr(colon + 1);
    // When one of these text attributes is repeated, the last value wins. Fingerprints are
    // collected instead, and those beyond the limit are dropped.
    if (name == "ice-ufrag") attrs.ufrag = std::string(arg);
    else if (name == "ice-pwd") attrs.pwd = std::string(arg);
    else if (name == "setup") attrs.setup = std::string(arg);
    else if (name == "mid") attrs.mid = std::string(arg);
    else if (name == "sctp-port") attrs.sctp_port = std::string(arg);
    else if (name == "max-message-size") attrs.max_message_size = std::string(arg);
    else if (name == "bundle-only") attrs.bundle_only = true;
    else if (name == "end-of-candidates") attrs.end_of_candidates = true;
    else if (name == "ice-lite" && media.empty()) offer.ice_lite = true;
    else if (name == "fingerprint") {
      if (attrs.fingerprints.size() < kMaxFingerprints) attrs.fingerprints.emplace_back(arg);
    } else if (name == "candidate") {
      // The count runs across all sections. Surplus or unreadable candidates are skipped without
      // failing the offer, since the others may still give a path.
      if (++candidate_count > kMaxCandidates) {
        log->debug("offer candidate beyond {} dropped", kMaxCandidates);
        continue;
      }
      // Takes value rather than arg, so the parser also sees the "candidate:" prefix.
      auto candidate = parse_candidate(value);
      if (candidate) attrs.candidates.push_back(std::move(*candidate));
      else log->debug("offer candidate skipped: {}", candidate.error().display());
    }
  }
  if (line_count == 0) return base::fail("empty offer");

  // The first match wins. Port 0 normally marks a section as refused, but a bundle-only section
  // also uses it and is still usable.
  std::optional<size_t> data;
  for (size_t i = 0; i < offer.sections.size(); ++i) {
    const MediaSection& s = offer.sections[i];
    if (s.media == "application" && s.proto == "UDP/DTLS/SCTP" && s.formats == "webrtc-datachannel" &&
        (s.port != 0 || media[i].bundle_only)) {
      data = i;
      break;
    }
  }
  if (!data) return base::fail("offer has no data-channel section");
  offer.data_section = *data;
  // Mids are checked in every section, not just the chosen one, because write_answer repeats them
  // all.
  for (size_t i = 0; i < offer.sections.size(); ++i) {
    if (!media[i].mid) continue;
    if (!is_token(*media[i].mid)) return base::fail("offer section {} has a bad mid", i);
    offer.sections[i].mid = *media[i].mid;
  }

  const Attributes& d = media[*data];
  const auto& ufrag = d.ufrag ? d.ufrag : session.ufrag;
  const auto& pwd = d.pwd ? d.pwd : session.pwd;
  if (!ufrag) return base::fail("offer has no ice-ufrag");
  if (!ice_chars(*ufrag, 4, 256)) return base::fail("offer has a bad ice-ufrag");
  if (!pwd) return base::fail("offer has no ice-pwd");
  // The password is a secret: the text says only that it is wrong.
  if (!ice_chars(*pwd, 22, 256)) return base::fail("offer has a bad ice-pwd");
  offer.ice_ufrag = *ufrag;
  offer.ice_pwd = *pwd;

  // The section's list replaces the session's list; the two are not merged.
  const auto& fingerprints = d.fingerprints.empty() ? session.fingerprints : d.fingerprints;
  if (fingerprints.empty()) return base::fail("offer has no fingerprint");
  for (const auto& text : fingerprints) {
    auto fp = parse_fingerprint(text);
    if (!fp) return base::fail("offer has a bad fingerprint");
    offer.fingerprints.push_back(std::move(*fp));
  }

  const auto& setup = d.setup ? d.setup : session.setup;
  // A missing setup counts as actpass. Other values, such as "holdconn", end in the error below.
  if (!setup) offer.setup = Setup::ActPass;
  else if (*setup == "actpass") offer.setup = Setup::ActPass;
  else if (*setup == "active") offer.setup = Setup::Active;
  else if (*setup == "passive") offer.setup = Setup::Passive;
  else return base::fail("offer has an unusable setup");

  if (d.sctp_port) {
    if (!read_number(*d.sctp_port, offer.sctp_port) || offer.sctp_port == 0)
      return base::fail("offer has a bad sctp-port");
  }
  // Left unset when absent, so that accept_offer can tell a missing limit from a stated 0.
  if (d.max_message_size) {
    uint64_t size = 0;
    if (!read_number(*d.max_message_size, size)) return base::fail("offer has a bad max-message-size");
    offer.max_message_size = size;
  }
  offer.candidates = d.candidates;
  offer.end_of_candidates = d.end_of_candidates;
  return offer;
}

// Needs an offer that parse_offer accepted, since data_section is used as an index unchecked. An
// answer must have the same m-lines in the same order as its offer.
std::string write_answer(const Offer& offer, const AnswerSettings& settings) {
  auto setup_text = [](Setup s) {
    return s == Setup::Active ? "active" : s == Setup::Passive ? "passive" : "actpass";
  };
  std::string out;
  auto line = [&out](std::string_view text) {
    out += text;
    out += "\r\n";
  };
  line("v=0");
  // Clearing the top bit keeps the session id within a signed 64-bit number.
  line(fmt::format("o=- {} 2 IN IP4 127.0.0.1", settings.session_id & 0x7FFFFFFFFFFFFFFFull));
  line("s=-");
  line("t=0 0");
  const MediaSection& data = offer.sections[offer.data_section];
  if (!data.mid.empty()) line("a=group:BUNDLE " + data.mid);
  for (size_t i = 0; i < offer.sections.size(); ++i) {
    const MediaSection& s = offer.sections[i];
    if (i != offer.data_section) {
      // Port 0 refuses the section while its media, protocol and formats are repeated.
      line(fmt::format("m={} 0 {} {}", s.media, s.proto, s.formats));
      line("c=IN IP4 0.0.0.0");
      if (!s.mid.empty()) line("a=mid:" + s.mid);
      continue;
    }
    line("m=application 9 UDP/DTLS/SCTP webrtc-datachannel");
    line("c=IN IP4 0.0.0.0");
    line("a=ice-ufrag:" + settings.ice_ufrag);
    line("a=ice-pwd:" + settings.ice_pwd);
    line("a=fingerprint:" + settings.fingerprint.to_string());
    line(std::string("a=setup:") + setup_text(settings.setup));
    if (!s.mid.empty()) line("a=mid:" + s.mid);
    line(fmt::format("a=sctp-port:{}", settings.sctp_port));
    line(fmt::format("a=max-message-size:{}", settings.max_message_size));
    for (const Candidate& c : settings.candidates) line("a=" + format_candidate(c));
    line("a=end-of-candidates");
  }
  return out;
}

}  // namespace webrtc::sdp
