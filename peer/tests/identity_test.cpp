/*
 * Checks how an identity key is parsed, created, saved and loaded again, first as plain text, then
 * through a key file and last through a credential entry. The round-trip tests load from an empty
 * store, which makes and saves a key, then load again and expect the same id and public key.
 * Stored text that doesn't parse must give an error and stay as it was, because a replacement key
 * would be a different identity. File tests each work in their own TempDir; the credential tests
 * keep the secret in a local variable that outlives the entries.
 */
#include "peer/identity.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <regex>

#include "base/log.h"
#include "store/keychain.h"
#include "support/temp_dir.h"

namespace peer {
namespace {

using peer_test::mode_of;
using peer_test::read_file;
using peer_test::TempDir;
using peer_test::write_file;

constexpr std::string_view kRfcKey = "c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721";
// The id that kRfcKey must give. A fixed value catches a change in the derivation, which comparing
// two loads with each other would miss.
constexpr std::string_view kRfcVantryId = "b18b86ce1389e46de87aa4a5131ce83c";

TEST(StoredIdentity, ParsesOnly64HexDigitsOfAValidScalar) {
  std::string upper(kRfcKey);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string key(kRfcKey);
  const std::string malformed = "the stored identity key is malformed";
  const std::string invalid = "the stored identity key is invalid";
  struct Case {
    std::string text;
    std::string error;  // empty: loads as the RFC key
  };
  // Whitespace around the key is dropped, whitespace inside it is not. Four malformed cases keep
  // the length at 64, so only the digit check can refuse them: "0x" plus the key without its first
  // two digits is 2 + 62. The invalid cases are well-formed hex whose value is zero or not below
  // the group order.
  const Case cases[] = {
      {key, ""},
      {key + "\n", ""},
      {key + "\r\n", ""},
      {"  \t" + key + " ", ""},
      {"\xC2\xA0" + key + "\xE2\x80\x83", ""},  // no-break and em space
      {upper, ""},
      {key.substr(1), malformed},
      {key + "0", malformed},
      {key.substr(0, 63) + "+", malformed},
      {key.substr(0, 63) + "g", malformed},
      {key.substr(0, 32) + " " + key.substr(33), malformed},
      {"0x" + key.substr(2), malformed},
      {"", malformed},
      {std::string(64, '0'), invalid},
      {"ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551", invalid},  // the group order
      {"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", invalid},
  };
  for (const Case& c : cases) {
    const auto got = parse_stored_identity(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.text << ": " << got.error().display();
      // Comparing derived ids shows that upper case and padding lead to the same key.
      EXPECT_EQ(identity_from_key(*got).vantry_id, kRfcVantryId);
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().display(), c.error) << c.text;
    }
  }
  // One below the order is the largest valid key.
  EXPECT_TRUE(parse_stored_identity("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632550"));
}

TEST(IdentityFile, IsMadeOnceInPrivateFoldersAndLoadedAfterwards) {
  TempDir tmp;
  const auto path = tmp / "data" / "nested" / "identity.key";
  // Starts before the first load, so that making the key is covered as well as reading it.
  base::log::Capture logs;

  const auto first = load_identity(IdentityStore::file(path));
  ASSERT_TRUE(first) << first.error().display();
  const std::string stored = read_file(path);
  // regex_match must match the whole text, so even a trailing newline in the file would fail here.
  EXPECT_TRUE(std::regex_match(stored, std::regex("[0-9a-f]{64}"))) << stored;
  EXPECT_EQ(mode_of(path), 0600u);
  // Neither folder existed, so the load made both, and the outer one must be as private as the
  // inner.
  EXPECT_EQ(mode_of(tmp / "data"), 0700u);
  EXPECT_EQ(mode_of(tmp / "data" / "nested"), 0700u);
  EXPECT_FALSE(std::filesystem::exists(tmp / "data" / "nested" / "identity.key.tmp"));
  EXPECT_EQ(first->vantry_id.size(), 32u);
  EXPECT_EQ(first->public_key.size(), 87u);

  // The direct loader must agree with the load through IdentityStore above.
  const auto again = load_identity_file(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->vantry_id, first->vantry_id);
  EXPECT_EQ(again->public_key, first->public_key);
  EXPECT_EQ(read_file(path), stored);
  // Nothing of the key, or anything else, is logged.
  EXPECT_TRUE(logs.records().empty());
}

TEST(IdentityFile, AnExistingFolderKeepsItsMode) {
  TempDir tmp;
  // A mode other than 0700, so that tightening the existing folder would show.
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  ASSERT_TRUE(load_identity_file(tmp / "identity.key"));
  EXPECT_EQ(mode_of(tmp.path()), 0755u);
}

TEST(IdentityFile, ADamagedKeyIsRefusedAndLeftInPlace) {
  TempDir tmp;
  const auto path = tmp / "identity.key";
  // Malformed, invalid and empty. An empty file counts as damaged, not as missing, so no new key
  // is made for it.
  for (const std::string& damaged : {std::string("not a key\n"), std::string(64, '0'), std::string()}) {
    write_file(path, damaged);
    const auto got = load_identity_file(path);
    ASSERT_FALSE(got) << damaged;
    EXPECT_TRUE(got.error().display().starts_with("the stored identity key is")) << got.error().display();
    EXPECT_EQ(read_file(path), damaged);
  }
  // The same path loads once its content is valid, so the earlier refusals have no lasting effect.
  write_file(path, "  " + std::string(kRfcKey) + "\r\n");
  const auto ok = load_identity_file(path);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->vantry_id, kRfcVantryId);
}

TEST(IdentityFile, ReadFailuresNameThePath) {
  TempDir tmp;
  const auto dir_in_the_way = tmp / "identity.key";
  // A folder here makes reading fail although the path exists, which must not be taken for a
  // missing key.
  std::filesystem::create_directory(dir_in_the_way);
  const auto got = load_identity_file(dir_in_the_way);
  ASSERT_FALSE(got);
  // text() is the outer context alone; the system's reason is in cause(), and its wording isn't
  // checked.
  EXPECT_EQ(got.error().text(), "reading " + dir_in_the_way.string());
  ASSERT_TRUE(got.error().cause());

  const auto binary = tmp / "binary.key";
  // The byte 0xff never occurs in UTF-8, so the text check refuses the file before the key is
  // parsed.
  write_file(binary, std::string(kRfcKey) + "\xff");
  const auto bad = load_identity_file(binary);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "reading " + binary.string() + ": the file isn't UTF-8 text");
}

TEST(IdentityFile, WritingNeverFollowsALink) {
  TempDir tmp;
  const auto victim = tmp / "victim";
  write_file(victim, "keep");
  const auto path = tmp / "identity.key";
  // A link where the temporary file goes, and one in place of the key file.
  std::filesystem::create_symlink(victim, tmp / "identity.key.tmp");
  std::filesystem::create_symlink(victim, path);
  ASSERT_TRUE(write_identity_file(path, kRfcKey));
  EXPECT_EQ(read_file(victim), "keep");
  EXPECT_FALSE(std::filesystem::is_symlink(path));
  EXPECT_EQ(read_file(path), kRfcKey);
  EXPECT_EQ(mode_of(path), 0600u);
  // symlink_status looks at the link itself, so a dangling link would also count as left over.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(tmp / "identity.key.tmp")));
}

TEST(IdentityFile, ALeftoverTemporaryFileIsReplaced) {
  TempDir tmp;
  write_file(tmp / "identity.key.tmp", "half a key");
  // Wider than 0600: if the leftover's mode were kept, the finished key file would show it.
  ASSERT_EQ(::chmod((tmp / "identity.key.tmp").c_str(), 0644), 0);
  ASSERT_TRUE(write_identity_file(tmp / "identity.key", kRfcKey));
  EXPECT_EQ(read_file(tmp / "identity.key"), kRfcKey);
  EXPECT_EQ(mode_of(tmp / "identity.key"), 0600u);
}

TEST(IdentityFile, AFolderThatCannotBeMadeFailsWithTheSystemsText) {
  TempDir tmp;
  // A regular file as the parent makes creating the folder fail for root too, which a permission
  // bit would not.
  write_file(tmp / "file", "");
  const auto got = load_identity_file(tmp / "file" / "identity.key");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().display(), "Not a directory");
}

// A credential entry held in memory, with failures on demand.
class MemoryEntry final : public CredentialEntry {
 public:
  // Borrowed, so it must outlive the entry. Several entries can share one secret, as successive
  // starts share a keychain.
  std::optional<std::string>* secret;
  bool fail_read = false;
  bool fail_write = false;

  explicit MemoryEntry(std::optional<std::string>* s) : secret(s) {}
  // An empty optional is a successful read with nothing stored, which leads to a new key; an error
  // must not.
  base::Result<std::optional<std::string>> read() override {
    if (fail_read) return base::fail("the collection is locked");
    return *secret;
  }
  base::Status write(std::string_view s) override {
    // Fails before the assignment, so a failed write leaves the secret untouched.
    if (fail_write) return base::fail("no default collection");
    *secret = std::string(s);
    return {};
  }
};

TEST(KeychainIdentity, MakesAKeyOnceAndLoadsItLater) {
  std::optional<std::string> secret;
  auto entry = std::make_unique<MemoryEntry>(&secret);
  const auto first = load_identity_from(std::unique_ptr<CredentialEntry>(std::move(entry)));
  ASSERT_TRUE(first);
  ASSERT_TRUE(secret);
  EXPECT_TRUE(std::regex_match(*secret, std::regex("[0-9a-f]{64}")));

  const auto again = load_identity_from(std::unique_ptr<CredentialEntry>(std::make_unique<MemoryEntry>(&secret)));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->vantry_id, first->vantry_id);
  EXPECT_EQ(again->public_key, first->public_key);
}

TEST(KeychainIdentity, FailuresCarryTheirContext) {
  const auto unopened = load_identity_from(base::fail("Cannot autolaunch D-Bus without X11 $DISPLAY"));
  ASSERT_FALSE(unopened);
  EXPECT_EQ(unopened.error().display(), "opening the keychain: Cannot autolaunch D-Bus without X11 $DISPLAY");

  std::optional<std::string> secret;
  auto locked = std::make_unique<MemoryEntry>(&secret);
  locked->fail_read = true;
  const auto unread = load_identity_from(std::unique_ptr<CredentialEntry>(std::move(locked)));
  ASSERT_FALSE(unread);
  EXPECT_EQ(unread.error().display(), "reading the identity key from the keychain: the collection is locked");

  // The secret is still empty after the failed read, so this load makes a key and gets as far as
  // saving it.
  auto readonly = std::make_unique<MemoryEntry>(&secret);
  readonly->fail_write = true;
  const auto unsaved = load_identity_from(std::unique_ptr<CredentialEntry>(std::move(readonly)));
  ASSERT_FALSE(unsaved);
  EXPECT_EQ(unsaved.error().display(), "saving the identity key in the keychain: no default collection");
  EXPECT_FALSE(secret);
}

TEST(KeychainIdentity, ADamagedKeyIsNeverReplaced) {
  // Valid hex digits but one short, 63 instead of 64.
  std::optional<std::string> secret = std::string(63, 'a');
  const auto got = load_identity_from(std::unique_ptr<CredentialEntry>(std::make_unique<MemoryEntry>(&secret)));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().display(), "the stored identity key is malformed");
  EXPECT_EQ(*secret, std::string(63, 'a'));
}

}  // namespace
}  // namespace peer
