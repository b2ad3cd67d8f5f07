// Secret files that another local user could read or change: the key that
// proves who this computer is, and the store of paired phones (whoever can
// write it can add a phone).
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "peer/identity.h"
#include "peer/store.h"
#include "support/temp_dir.h"

namespace peer {
namespace {

using peer_test::mode_of;
using peer_test::read_file;
using peer_test::TempDir;

constexpr mode_t kLoose[] = {0644, 0666, 0640, 0604, 0700};

TEST(PrivateFiles, ALooseIdentityKeyIsMadePrivateWhenLoaded) {
  for (mode_t loose : kLoose) {
    SCOPED_TRACE(loose);
    TempDir tmp;
    const auto path = tmp / "identity.key";
    const auto made = load_identity_file(path);
    ASSERT_TRUE(made) << made.error().display();
    const std::string key = read_file(path);
    ASSERT_EQ(::chmod(path.c_str(), loose), 0);

    const auto loaded = load_identity_file(path);
    ASSERT_TRUE(loaded) << loaded.error().display();
    EXPECT_EQ(loaded->vantry_id, made->vantry_id);
    EXPECT_EQ(read_file(path), key);
    EXPECT_EQ(mode_of(path), 0600u);
  }
}

TEST(PrivateFiles, ALooseStoreAndItsJournalFilesAreMadePrivateWhenOpened) {
  for (mode_t loose : kLoose) {
    SCOPED_TRACE(loose);
    TempDir tmp;
    const auto path = tmp / "peers.sqlite3";
    // The first opening stays open, so the -wal and -shm files stay too.
    auto first = PeerStore::open(path);
    ASSERT_TRUE(first) << first.error().display();
    PhoneRecord phone;
    phone.device_id = "a";
    phone.name = "Phone a";
    phone.pub = "pub-a";
    phone.paired_at = "2026-01-31T09:05:07.250Z";
    ASSERT_TRUE((*first)->upsert_phone(phone));
    for (const char* suffix : {"", "-wal", "-shm"})
      ASSERT_EQ(::chmod((path.string() + suffix).c_str(), loose), 0) << suffix;

    auto second = PeerStore::open(path);
    ASSERT_TRUE(second) << second.error().display();
    for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_EQ(mode_of(path.string() + suffix), 0600u) << suffix;
    auto phones = (*second)->list_phones();
    ASSERT_TRUE(phones);
    EXPECT_EQ(phones->size(), 1u);
  }
}

}  // namespace
}  // namespace peer
