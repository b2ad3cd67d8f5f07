#pragma once
// SDP for data channels: reading a browser's offer and writing our answer.
// Only what a data-channel connection needs is read; every other media
// section is answered with port 0.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <base/error.h>

#include "webrtc/candidate.h"

namespace webrtc::sdp {

// Limits on an offer: its size, its line count and line length, its media
// sections, the attributes of all sections, the fingerprints kept and the
// inline candidates kept (candidates beyond the limit are dropped).
inline constexpr size_t kMaxOfferSize = 65536;
inline constexpr size_t kMaxLines = 1024;
inline constexpr size_t kMaxLineLength = 4096;
inline constexpr size_t kMaxMediaSections = 32;
inline constexpr size_t kMaxAttributes = 768;
inline constexpr size_t kMaxFingerprints = 8;
inline constexpr size_t kMaxCandidates = 64;

enum class Setup : uint8_t { Active, Passive, ActPass };

struct Fingerprint {
  std::string algorithm;        // lower case: "sha-1", "sha-256", ...
  std::vector<uint8_t> digest;  // of the length the algorithm gives
  // "sha-256 AB:CD:..." as written in a=fingerprint.
  std::string to_string() const;
};

struct MediaSection {
  std::string media;    // "application", "audio", ...
  uint16_t port = 0;
  std::string proto;    // "UDP/DTLS/SCTP", ...
  std::string formats;  // the rest of the m-line
  std::string mid;
};

struct Offer {
  std::vector<MediaSection> sections;  // every m-line, in order
  size_t data_section = 0;             // index of the data-channel section
  std::string ice_ufrag;
  std::string ice_pwd;                 // never put into an error text or a log
  bool ice_lite = false;
  std::vector<Fingerprint> fingerprints;  // at least one
  Setup setup = Setup::ActPass;
  uint16_t sctp_port = 5000;
  std::optional<uint64_t> max_message_size;  // none: the peer did not say
  std::vector<Candidate> candidates;         // inline candidates that parsed
  bool end_of_candidates = false;
};

// Reads an offer. Refused (with a text fit for a log line): over the limits,
// a line not of the form "x=value", no data-channel section
// ("m=application ... UDP/DTLS/SCTP webrtc-datachannel" with a port or
// bundle-only), no or malformed ice-ufrag, ice-pwd, fingerprint or setup, a
// setup of "holdconn". Attributes of the data section override those of the
// session. Inline candidates that do not parse are skipped.
base::Result<Offer> parse_offer(std::string_view text);

struct AnswerSettings {
  uint64_t session_id = 0;
  std::string ice_ufrag;
  std::string ice_pwd;
  Fingerprint fingerprint;  // of our certificate
  Setup setup = Setup::Passive;
  uint16_t sctp_port = 5000;
  uint64_t max_message_size = 262144;
  std::vector<Candidate> candidates;
};

// Our DTLS role for an offer's setup: "active" makes us passive, "passive"
// makes us active, "actpass" leaves us passive (the DTLS server).
Setup answer_setup(Setup offered);

// The answer text (CRLF line ends): the data section accepted with our ICE
// credentials, fingerprint, setup, mid, sctp-port, max-message-size, every
// candidate and end-of-candidates; every other section with port 0.
std::string write_answer(const Offer& offer, const AnswerSettings& settings);

}  // namespace webrtc::sdp
