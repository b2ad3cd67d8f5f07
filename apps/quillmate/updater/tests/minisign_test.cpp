/*
 * Runs the signature code against keys and signatures made by the real minisign program. Two
 * signers are shared by the whole suite: one whose public key the tests verify with, and one that
 * plays a stranger. The tests sign a message, parse the signature text and verify it, then change
 * one thing (the message, the trusted comment, the key or the file's form) and check which error
 * comes back. Edits to a file are made on its separate lines, which are then joined again.
 */
#include "minisign.h"

#include <gtest/gtest.h>

#include "base/base64.h"
#include "support/release.h"

namespace quillmate_updater::minisign {
namespace {

using updater_test::Signer;

// A final line feed ends the last line and adds no empty one: "a\nb\n" gives "a" and "b". The
// tests index the result by the file's fixed order of lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// Puts a line feed after each line, the last included, so it undoes lines_of.
std::string join(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

class Minisign : public ::testing::Test {
 protected:
  // Making a Signer runs minisign to generate a key pair, so both are made once for the suite and
  // not once per test.
  static void SetUpTestSuite() {
    ours = new Signer;
    theirs = new Signer;
  }
  static void TearDownTestSuite() {
    delete ours;
    delete theirs;
  }
  static PublicKey key() { return *parse_public_key(ours->public_key_file()); }
  static Signer* ours;
  static Signer* theirs;
};
Signer* Minisign::ours = nullptr;
Signer* Minisign::theirs = nullptr;

TEST_F(Minisign, APrehashedSignatureVerifiesAndCatchesAChangedMessage) {
  const std::string message = "the program's archive\n";
  auto sig = parse_signature(ours->sign(message, "version:0.1.6 platform:linux-x86_64"));
  ASSERT_TRUE(sig) << sig.error().display();
  EXPECT_TRUE(sig->prehashed);
  EXPECT_EQ(sig->trusted_comment, "version:0.1.6 platform:linux-x86_64");
  EXPECT_TRUE(verify(key(), *sig, message));

  auto changed = verify(key(), *sig, "the program's archivE\n");
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().display(), "the update's signature is not valid");
  // Dropping the final line feed must count as a change too.
  EXPECT_FALSE(verify(key(), *sig, message.substr(0, message.size() - 1)));
}

// It signs the message itself, which would have to be held whole.
TEST_F(Minisign, TheLegacyFormIsReadButNeverChecked) {
  const std::string message = "the program's archive\n";
  auto sig = parse_signature(ours->sign(message, "t", /*legacy=*/true));
  ASSERT_TRUE(sig) << sig.error().display();
  EXPECT_FALSE(sig->prehashed);
  auto started = Verifier::start(key(), *sig);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().display(), "the update's signature is in the legacy form");
  // The signature itself matches key and message here, so its form alone is the reason for the
  // refusal.
  EXPECT_FALSE(verify(key(), *sig, message));
}

TEST_F(Minisign, StreamedPiecesVerifyLikeTheWholeMessage) {
  std::string message(200000, 'x');
  auto sig = *parse_signature(ours->sign(message, "t"));
  auto v = *Verifier::start(key(), sig);
  // 200000 bytes in steps of 7777 make 26 pieces: 25 full ones (194425 bytes) and a last one of
  // 5575, which substr shortens by itself. The pieces do not line up with the hash's 128-byte
  // blocks.
  for (std::size_t i = 0; i < message.size(); i += 7777) v.update(std::string_view(message).substr(i, 7777));
  EXPECT_TRUE(v.finish());
  // What was signed, for binding it to what the comment names.
  EXPECT_EQ(v.digest_hex(), updater_test::blake2b_hex(message));
}

TEST_F(Minisign, AChangedTrustedCommentBreaksTheGlobalSignature) {
  auto lines = lines_of(ours->sign("data", "version:0.1.6 platform:linux-x86_64"));
  ASSERT_EQ(lines.size(), 4u);
  lines[2] = "trusted comment: version:9.9.9 platform:linux-x86_64";
  // Parsing still succeeds since the form is intact; the change shows up in verify.
  auto sig = parse_signature(join(lines));
  ASSERT_TRUE(sig);
  auto r = verify(key(), *sig, "data");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "the update's signature is not valid");
}

TEST_F(Minisign, AnotherKeyIsRefusedEvenWhenItClaimsOurKeyId) {
  auto sig = *parse_signature(theirs->sign("data", "t"));
  auto r = verify(key(), sig, "data");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "the update is signed by another key");

  // With the key id copied over, the id comparison passes and the signature check itself has to
  // refuse.
  sig.key_id = key().key_id;
  r = verify(key(), sig, "data");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "the update's signature is not valid");
}

TEST_F(Minisign, DamagedFilesAreRefused) {
  auto good_key = lines_of(ours->public_key_file());
  auto good_sig = lines_of(ours->sign("data", "t"));
  // The decoded record opens with two algorithm bytes, followed by the key id and the signature.
  // Replacing just those two keeps the length right, so the case tests the algorithm alone.
  auto record = *base::base64_decode(good_sig[1], base::Base64::padded);
  std::string other_algorithm = "Xd" + record.substr(2);

  struct Case {
    const char* what;
    // The cut key has 52 of 56 base64 characters, 39 bytes in place of 42. As 52 is a multiple of
    // 4 it still decodes, and the length is what fails. The 56 exclamation marks do the reverse:
    // right length, wrong alphabet.
    std::string text;
  } keys[] = {
      {"no comment line", good_key[1] + "\n"},
      {"wrong comment prefix", "comment: x\n" + good_key[1] + "\n"},
      {"key too short", good_key[0] + "\n" + good_key[1].substr(0, 52) + "\n"},
      {"three lines", join(good_key) + "extra\n"},
      {"carriage returns", good_key[0] + "\r\n" + good_key[1] + "\r\n"},
      {"not base64", good_key[0] + "\n" + std::string(56, '!') + "\n"},
  };
  for (const auto& c : keys) EXPECT_FALSE(parse_public_key(c.text)) << c.what;
  EXPECT_TRUE(parse_public_key(join(good_key)));
  EXPECT_TRUE(parse_public_key(good_key[0] + "\n" + good_key[1]));  // last line feed missing

  // The global signature is 64 bytes, or 88 base64 characters; cutting it to 84 leaves valid
  // base64 for 63 bytes.
  Case sigs[] = {
      {"three lines", good_sig[0] + "\n" + good_sig[1] + "\n" + good_sig[2] + "\n"},
      {"no trusted prefix", good_sig[0] + "\n" + good_sig[1] + "\ncomment: t\n" + good_sig[3] + "\n"},
      {"unknown algorithm", good_sig[0] + "\n" + base::base64_encode(other_algorithm, base::Base64::padded) + "\n" +
                                good_sig[2] + "\n" + good_sig[3] + "\n"},
      {"short global signature", good_sig[0] + "\n" + good_sig[1] + "\n" + good_sig[2] + "\n" +
                                     good_sig[3].substr(0, 84) + "\n"},
      {"trusted comment too long", good_sig[0] + "\n" + good_sig[1] + "\ntrusted comment: " +
                                       std::string(1025, 'a') + "\n" + good_sig[3] + "\n"},
  };
  for (const auto& c : sigs) {
    auto r = parse_signature(c.text);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().display(), "the update's signature is damaged") << c.what;
  }
}

}  // namespace
}  // namespace quillmate_updater::minisign
