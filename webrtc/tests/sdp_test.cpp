/*
 * Checks the SDP code that reads a peer's offer and writes our answer. Two inputs feed the tests:
 * an offer captured from a browser, loaded from disk, and a handmade one that puts audio first and
 * fingerprints at session level. Refusal tests take the captured offer and damage it in one place,
 * so a refusal can be traced to that change. The answer is compared as exact text and then fed
 * back through the same parser.
 */
#include "webrtc/sdp.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

using namespace webrtc;
using namespace webrtc::sdp;

namespace {

// Binary mode keeps the CRLF line ends as stored. A missing file yields an empty string, which
// then shows up as a parse failure or as a failed search in `with`. `WEBRTC_TEST_DATA` must be
// defined by the build as the data directory.
std::string read_data(const char* name) {
  std::ifstream in(std::filesystem::path(WEBRTC_TEST_DATA) / name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces the first occurrence of `from` in `text`.
std::string with(std::string text, std::string_view from, std::string_view to) {
  // A missing needle is a test failure, since the unchanged text would no longer exercise the case
  // it was meant for. The text is then returned as it was.
  auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Leaves out `sctp-port` and `max-message-size` so that absent values can be tested, and gives the
// audio section no ICE attributes. Of its two candidates, one has an mDNS `.local` name instead of
// an IP address.
const std::string kAudioFirst =
    "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE a0 d1\r\n"
    "a=fingerprint:sha-1 00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee:ff:00:11:22:33\r\n"
    "m=audio 9 UDP/TLS/RTP/SAVPF 111 0\r\nc=IN IP4 0.0.0.0\r\na=mid:a0\r\na=rtpmap:111 opus/48000/2\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n"
    "a=ice-ufrag:Ab+/\r\na=ice-pwd:0123456789abcdefghijkl\r\na=setup:active\r\na=mid:d1\r\n"
    "a=candidate:1 1 udp 2122260223 192.168.1.7 700 typ host\r\n"
    "a=candidate:2 1 udp 2122260223 ab12.local 701 typ host\r\n"
    "a=end-of-candidates\r\n";

}  // namespace

TEST(Sdp, ReadsACapturedBrowserOffer) {
  auto offer = parse_offer(read_data("chromium_offer.sdp"));
  ASSERT_TRUE(offer) << offer.error().display();
  ASSERT_EQ(offer->sections.size(), 1u);
  // An index into `sections`, not a media id.
  EXPECT_EQ(offer->data_section, 0u);
  EXPECT_EQ(offer->sections[0].mid, "0");
  EXPECT_EQ(offer->ice_ufrag, "3yjW");
  EXPECT_EQ(offer->ice_pwd, "TLd95xFNKJYRQ3fgAZMIaPvm");
  ASSERT_EQ(offer->fingerprints.size(), 1u);
  EXPECT_EQ(offer->fingerprints[0].algorithm, "sha-256");
  // SHA-256 digests are 32 bytes long; the parser stores them decoded, so the text `0D` becomes
  // the byte 0x0D.
  EXPECT_EQ(offer->fingerprints[0].digest.size(), 32u);
  EXPECT_EQ(offer->fingerprints[0].digest[0], 0x0D);
  EXPECT_EQ(offer->setup, Setup::ActPass);
  EXPECT_EQ(offer->sctp_port, 5000);
  EXPECT_EQ(offer->max_message_size, 262144u);
  // The browser had gathered no candidates when this offer was captured, so an offer without them,
  // and without the end marker, has to be accepted.
  EXPECT_TRUE(offer->candidates.empty());
  EXPECT_FALSE(offer->end_of_candidates);
}

TEST(Sdp, FindsTheDataSectionBehindOthersAndTakesSessionAttributes) {
  auto offer = parse_offer(kAudioFirst);
  ASSERT_TRUE(offer) << offer.error().display();
  EXPECT_EQ(offer->data_section, 1u);
  EXPECT_EQ(offer->sections[0].mid, "a0");
  EXPECT_EQ(offer->setup, Setup::Active);
  EXPECT_EQ(offer->fingerprints[0].algorithm, "sha-1");  // from the session level
  // An absent size stays empty instead of being filled with a default, which keeps it distinct
  // from an explicit value.
  EXPECT_FALSE(offer->max_message_size);
  // A candidate that cannot be parsed is skipped and does not sink the whole offer.
  ASSERT_EQ(offer->candidates.size(), 1u);  // the .local one does not parse here
  EXPECT_EQ(offer->candidates[0].address, SocketAddress::parse("192.168.1.7:700"));
  EXPECT_TRUE(offer->end_of_candidates);
  // LF-only line ends read the same.
  std::string lf = kAudioFirst;
  // Erases one character at each CRLF, the CR, and leaves the LF. The loop ends once no pair
  // remains.
  for (size_t at; (at = lf.find("\r\n")) != std::string::npos;) lf.erase(at, 1);
  EXPECT_TRUE(parse_offer(lf));
}

TEST(Sdp, WritesTheAnswerWithOurCredentialsAndCandidates) {
  auto offer = parse_offer(kAudioFirst);
  ASSERT_TRUE(offer);
  AnswerSettings settings;
  settings.session_id = 77;
  settings.ice_ufrag = "ourU";
  settings.ice_pwd = "ourpasswordourpassword";
  settings.fingerprint.algorithm = "sha-256";
  settings.fingerprint.digest.assign(32, 0xAB);
  // The offer says active, so this yields passive, which the expected text below spells out.
  settings.setup = answer_setup(offer->setup);
  settings.candidates.push_back(*host_candidate(*SocketAddress::parse("10.1.2.3:4000"), "udp"));
  std::string answer = write_answer(*offer, settings);
  std::string fp = "a=fingerprint:sha-256 AB";
  // One `AB` is already in the string; 31 more make the 32 bytes assigned above.
  for (int i = 1; i < 32; ++i) fp += ":AB";
  // An answer must mirror the offer's media sections in order, so audio stays but is rejected with
  // port 0 and is left out of the BUNDLE group. The data section carries port 5000 and size 262144
  // although the test sets neither, so both come from defaults.
  std::string expected = "v=0\r\no=- 77 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE d1\r\n"
                         "m=audio 0 UDP/TLS/RTP/SAVPF 111 0\r\nc=IN IP4 0.0.0.0\r\na=mid:a0\r\n"
                         "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n"
                         "a=ice-ufrag:ourU\r\na=ice-pwd:ourpasswordourpassword\r\n" +
                         fp + "\r\na=setup:passive\r\na=mid:d1\r\na=sctp-port:5000\r\na=max-message-size:262144\r\n" +
                         "a=" + format_candidate(settings.candidates[0]) + "\r\na=end-of-candidates\r\n";
  EXPECT_EQ(answer, expected);
  // Our own parser reads our answer back as a usable description.
  auto back = parse_offer(answer);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(back->ice_ufrag, "ourU");
  EXPECT_EQ(back->candidates.size(), 1u);
}

TEST(Sdp, AnswerSetupTakesTheOtherRole) {
  // When the peer leaves the choice to us we take passive, and the peer opens the DTLS handshake.
  EXPECT_EQ(answer_setup(Setup::ActPass), Setup::Passive);
  EXPECT_EQ(answer_setup(Setup::Active), Setup::Passive);
  EXPECT_EQ(answer_setup(Setup::Passive), Setup::Active);
}

TEST(Sdp, RefusesUnusableOffers) {
  const std::string good = read_data("chromium_offer.sdp");
  // Several cases sit just past a limit. The shortened ufrag has 3 characters where 4 are needed,
  // the shortened password 21 where 22 are needed, and dropping `AD:` leaves 31 digest bytes for a
  // 32-byte hash. The `fingerprintx` case keeps the line well formed but renames it, so the
  // fingerprint is missing rather than malformed.
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"only line ends", "\r\n\r\n"},
      {"no version", with(good, "v=0", "v=1")},
      {"bad line", with(good, "s=-", "s-")},
      {"control character", with(good, "s=-", std::string("s=\x01", 3))},
      {"no data section", with(good, "UDP/DTLS/SCTP", "DTLS/SCTP")},
      {"data section rejected", with(good, "m=application 9", "m=application 0")},
      {"no ufrag", with(good, "a=ice-ufrag:3yjW\r\n", "")},
      {"short ufrag", with(good, "ice-ufrag:3yjW", "ice-ufrag:3yj")},
      {"no password", with(good, "a=ice-pwd:TLd95xFNKJYRQ3fgAZMIaPvm\r\n", "")},
      {"short password", with(good, "ice-pwd:TLd95xFNKJYRQ3fgAZMIaPvm", "ice-pwd:TLd95xFNKJYRQ3fgAZMIa")},
      {"password characters", with(good, "ice-pwd:TLd95xFNKJYRQ3fgAZMIaPvm", "ice-pwd:TLd95xFNKJYRQ3fgAZMIaPv!")},
      {"no fingerprint", with(good, "a=fingerprint:", "a=fingerprintx:")},
      {"fingerprint algorithm", with(good, "sha-256 0D", "md5 0D")},
      {"fingerprint length", with(good, "0D:AD:", "0D:")},
      {"fingerprint digit", with(good, "0D:AD:", "0D:AG:")},
      {"holdconn", with(good, "setup:actpass", "setup:holdconn")},
      {"sctp port", with(good, "sctp-port:5000", "sctp-port:0")},
      {"max message size", with(good, "max-message-size:262144", "max-message-size:-1")},
      {"bad mid", with(good, "a=mid:0", "a=mid:a:b")},
      {"bad m-line", with(good, "m=application 9 UDP/DTLS/SCTP webrtc-datachannel", "m=application nine x y")},
  };
  // The case name is printed on failure, because the loop shares one source line among them.
  for (const auto& c : cases) EXPECT_FALSE(parse_offer(c.text)) << c.name;
}

TEST(Sdp, ErrorsNeverCarryThePassword) {
  const std::string good = read_data("chromium_offer.sdp");
  // Three ways to be refused: 20 characters is too short, `#` is not allowed in a password, and
  // neither is a space. All three begin with `TLd95x`, so searching the message for that prefix
  // reveals even a partly quoted password.
  for (std::string_view bad : {"TLd95xFNKJYRQ3fgAZMI", "TLd95xFNKJYRQ3fgAZMIaPvm#", "TLd95xFNKJYRQ3fgAZMIaPvm TLd95x"}) {
    auto offer = parse_offer(with(good, "TLd95xFNKJYRQ3fgAZMIaPvm", bad));
    ASSERT_FALSE(offer);
    EXPECT_EQ(offer.error().display().find("TLd95x"), std::string::npos) << offer.error().display();
  }
}

TEST(Sdp, EnforcesItsLimits) {
  const std::string good = read_data("chromium_offer.sdp");
  EXPECT_FALSE(parse_offer(good + std::string(kMaxOfferSize, 'x')));
  // The `a=x:` prefix counts too, so this line is four characters over the limit.
  EXPECT_FALSE(parse_offer(good + "a=x:" + std::string(kMaxLineLength, 'y') + "\r\n"));
  std::string lines = good;
  // Bandwidth lines are used because they are neither attributes nor media sections, so those two
  // counts stay as they were.
  for (size_t i = 0; i < kMaxLines; ++i) lines += "b=AS:1\r\n";
  EXPECT_FALSE(parse_offer(lines));
  std::string attributes = good;
  for (size_t i = 0; i < kMaxAttributes; ++i) attributes += "a=x\r\n";
  EXPECT_FALSE(parse_offer(attributes));
  std::string sections = good;
  // The captured offer already has one section, so adding the full limit puts the total one over.
  for (size_t i = 0; i < kMaxMediaSections; ++i) sections += "m=audio 0 RTP/AVP 0\r\n";
  EXPECT_FALSE(parse_offer(sections));

  // Candidates beyond the limit are dropped, not refused.
  std::string candidates = good;
  // The last octet runs from 1 to 250 and then wraps: i = 249 gives 250 and i = 250 gives 1. Every
  // address is therefore valid, and surplus candidates can be dropped only because of the count.
  for (size_t i = 0; i < kMaxCandidates + 10; ++i)
    candidates += "a=candidate:1 1 udp 1 10.0.0." + std::to_string(i % 250 + 1) + " 9 typ host\r\n";
  auto offer = parse_offer(candidates);
  ASSERT_TRUE(offer) << offer.error().display();
  EXPECT_EQ(offer->candidates.size(), kMaxCandidates);
}
