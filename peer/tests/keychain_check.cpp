// The identity in a real Secret Service. Run by keyring_session.sh inside a
// private D-Bus session with its own unlocked keyring daemon; each stage is
// a separate process, as each start of the application is.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>

#include "store/keychain.h"
#include "peer/identity.h"

namespace peer {
namespace {

// Carries the id from the first stage's process to the next. Both need the same KEYCHAIN_STATE, or
// the same working folder when it is unset.
std::string state_file() {
  const char* dir = std::getenv("KEYCHAIN_STATE");
  return std::string(dir ? dir : ".") + "/vantry_id";
}

// Uses EXPECT because ASSERT can't return from a function with a value. A failed open gives an
// empty string; a failed read gives the same text as an empty entry, but has already failed the
// test.
std::string stored_secret() {
  auto entry = open_keychain_entry(kKeychainService, kKeychainUser);
  EXPECT_TRUE(entry) << entry.error().display();
  if (!entry) return {};
  auto secret = (*entry)->read();
  EXPECT_TRUE(secret) << secret.error().display();
  return secret && *secret ? **secret : std::string("<none>");
}

TEST(Keychain, FirstStartMakesAndSavesAKey) {
  // With a key already stored, the load below would not make one.
  ASSERT_EQ(stored_secret(), "<none>");
  const auto id = load_identity(IdentityStore::keychain());
  ASSERT_TRUE(id) << id.error().display();
  const std::string secret = stored_secret();
  EXPECT_TRUE(std::regex_match(secret, std::regex("[0-9a-f]{64}"))) << secret;
  EXPECT_EQ(identity_from_key(*parse_stored_identity(secret)).vantry_id, id->vantry_id);
  // The temporary stream closes at the end of this statement, so the file is complete for the next
  // stage.
  std::ofstream(state_file()) << id->vantry_id;
}

TEST(Keychain, NextStartLoadsTheSameIdentity) {
  std::string first;
  std::ifstream(state_file()) >> first;
  // A missing state file leaves the string empty and stops the test here.
  ASSERT_EQ(first.size(), 32u);
  const std::string secret = stored_secret();
  const auto id = load_identity(IdentityStore::keychain());
  ASSERT_TRUE(id) << id.error().display();
  EXPECT_EQ(id->vantry_id, first);
  EXPECT_EQ(stored_secret(), secret);
}

TEST(Keychain, ADamagedKeyIsRefusedAndLeftInPlace) {
  // The damaged value must be stored before this stage starts.
  ASSERT_EQ(stored_secret(), "damaged");
  const auto id = load_identity(IdentityStore::keychain());
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().display(), "the stored identity key is malformed");
  EXPECT_EQ(stored_secret(), "damaged");
}

TEST(Keychain, NoSessionBusFailsToOpen) {
  const auto id = load_identity(IdentityStore::keychain());
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().text(), "opening the keychain");
}

}  // namespace
}  // namespace peer
