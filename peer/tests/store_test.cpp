/*
 * Drives PeerStore against real SQLite files in a temporary folder and checks its answers, the
 * rows on disk and the set of phones it holds in memory. The fixture opens one store per test, and
 * a second connection to the same path reads what the store wrote or plants rows and triggers to
 * see how the store copes with them. Tests of persistence drop the store before opening the path
 * again, so what they read has come from the file. Times are fixed-width UTC text, which makes
 * text order the same as time order.
 */
#include "peer/store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/sqlite.h"
#include "support/temp_dir.h"

namespace peer {
namespace {

using peer_test::mode_of;
using peer_test::read_file;
using peer_test::TempDir;
using peer_test::write_file;

// Derives name and pub from the id, so two calls with equal arguments give equal records and tests
// can compare whole rows. They are built from p.device_id because id has already been moved from.
// last_seen_at is left unset, which the table holds as NULL.
PhoneRecord phone(std::string id, std::string paired_at, uint8_t k_byte = 1) {
  PhoneRecord p;
  p.device_id = std::move(id);
  p.name = "Phone " + p.device_id;
  p.pub = "pub-" + p.device_id;
  p.k.fill(k_byte);
  p.paired_at = std::move(paired_at);
  return p;
}

// A second connection to the same file, for looking behind the store.
base::sql::Connection raw(const std::filesystem::path& path) { return std::move(*base::sql::Connection::open(path)); }

// Reads just the first column. SQL NULL comes back as the text "NULL", and a query without rows
// gives an empty vector.
std::vector<std::string> column_texts(base::sql::Connection& db, std::string_view sql) {
  auto stmt = *db.prepare(sql);
  std::vector<std::string> out;
  while (*stmt.step()) out.push_back(stmt.is_null(0) ? "NULL" : stmt.text(0));
  return out;
}

// Members are built in this order and destroyed in reverse: path needs tmp, store needs path, and
// the store closes its file before the folder goes. Nothing here creates the "data" folder, so
// opening the store has to.
struct StoreTest : ::testing::Test {
  TempDir tmp;
  std::filesystem::path path = tmp / "data" / "peers.sqlite3";
  // ADD_FAILURE is used because the lambda returns a value, and the fatal ASSERT macros work only
  // in functions returning void.
  std::unique_ptr<PeerStore> store = [&] {
    auto s = PeerStore::open(path);
    if (!s) ADD_FAILURE() << s.error().display();
    return std::move(*s);
  }();
};

TEST_F(StoreTest, OpeningMakesPrivateFilesAndExactlyTheThreeTables) {
  // Writing a row first makes sure the -wal and -shm files exist when their modes are checked
  // below.
  ASSERT_TRUE(store->upsert_phone(phone("a", "2026-01-31T09:05:07.250Z")));
  EXPECT_EQ(mode_of(tmp / "data"), 0700u);
  // The empty suffix stands for the database file itself.
  for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_EQ(mode_of(path.string() + suffix), 0600u) << suffix;

  auto db = raw(path);
  // WAL mode is stored in the database file, so a connection that did not set it still reports it.
  EXPECT_EQ(column_texts(db, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  // sqlite_master keeps the text of each CREATE statement, so this pins the schema down to its
  // spacing. Any change to a table's definition has to be made here too.
  EXPECT_EQ(column_texts(db, "SELECT sql FROM sqlite_master WHERE type = 'table' ORDER BY name"),
            (std::vector<std::string>{
                "CREATE TABLE applied_ops (op_id TEXT PRIMARY KEY, device_id TEXT NOT NULL, outcome TEXT NOT NULL, "
                "reason TEXT, at TEXT NOT NULL)",
                "CREATE TABLE pending_removals (device_id TEXT PRIMARY KEY)",
                "CREATE TABLE phones (device_id TEXT PRIMARY KEY, name TEXT NOT NULL, pub TEXT NOT NULL, "
                "k BLOB NOT NULL, paired_at TEXT NOT NULL, last_seen_at TEXT)",
            }));
  // Beyond the tables only the primary keys' own indexes.
  EXPECT_EQ(column_texts(db, "SELECT name FROM sqlite_master WHERE type != 'table' ORDER BY name"),
            (std::vector<std::string>{"sqlite_autoindex_applied_ops_1", "sqlite_autoindex_pending_removals_1",
                                      "sqlite_autoindex_phones_1"}));

  // Closing the store first means the record compared below was read from disk and not from the
  // old store's memory.
  store.reset();
  auto reopened = PeerStore::open(path);
  ASSERT_TRUE(reopened);
  const auto phones = (*reopened)->list_phones();
  ASSERT_TRUE(phones);
  EXPECT_EQ(*phones, std::vector<PhoneRecord>{phone("a", "2026-01-31T09:05:07.250Z")});
}

TEST(StoreOpen, NeverOpensThroughALink) {
  TempDir tmp;
  write_file(tmp / "victim", "keep");
  std::filesystem::create_symlink(tmp / "victim", tmp / "peers.sqlite3");
  const auto linked = PeerStore::open(tmp / "peers.sqlite3");
  ASSERT_FALSE(linked);
  // text() is the outer message alone; the -wal case below uses display(), which appends the cause
  // after a colon.
  EXPECT_EQ(linked.error().text(), "opening " + (tmp / "peers.sqlite3").string());
  // Had SQLite been given the link, the target's content would be at risk; unchanged text shows
  // the refusal came before any write.
  EXPECT_EQ(read_file(tmp / "victim"), "keep");

  std::filesystem::create_directory(tmp / "b");
  // Here the database path itself is fine and does not exist yet. The link sits at the name SQLite
  // would use for its log, so the side files must be checked as well as the main one.
  std::filesystem::create_symlink(tmp / "victim", tmp / "b" / "peers.sqlite3-wal");
  const auto wal_linked = PeerStore::open(tmp / "b" / "peers.sqlite3");
  ASSERT_FALSE(wal_linked);
  EXPECT_EQ(wal_linked.error().display(), "opening " + (tmp / "b" / "peers.sqlite3").string() + ": " +
                                              (tmp / "b" / "peers.sqlite3-wal").string() + " is a symbolic link");
  EXPECT_EQ(read_file(tmp / "victim"), "keep");
}

TEST(StoreOpen, AFolderInTheWayFailsWithTheSystemsText) {
  TempDir tmp;
  write_file(tmp / "file", "");
  // The parent of the path is a regular file, so the folder can't be made. This error carries the
  // system's text without the "opening ..." prefix that the link errors have.
  const auto got = PeerStore::open(tmp / "file" / "peers.sqlite3");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().display(), "Not a directory");
}

TEST_F(StoreTest, UpsertReplacesEveryColumnAndEndsAPendingRemoval) {
  ASSERT_TRUE(store->upsert_phone(phone("a", "2026-01-01T00:00:00.000Z", 1)));
  // The dereferenced result is true because a row was deleted. The call also queues "a" for
  // removal, which the next upsert has to undo.
  ASSERT_TRUE(*store->remove_phone("a"));
  // The second record differs from the first in every column but the id (the key bytes go from 1
  // to 9), so a column left out of the update would show.
  PhoneRecord again = phone("a", "2026-02-01T00:00:00.000Z", 9);
  again.name = "Renamed";
  again.pub = "new-pub";
  again.last_seen_at = "2026-02-02T00:00:00.000Z";
  ASSERT_TRUE(store->upsert_phone(again));
  ASSERT_TRUE(store->upsert_phone(phone("b", "2026-03-01T00:00:00.000Z")));
  EXPECT_EQ(*store->get_phone("a"), again);
  EXPECT_EQ(*store->pending_removals(), std::vector<std::string>{});

  // An upsert writes last_seen_at as given, even when that clears it. The forward-only rule
  // belongs to touch_last_seen.
  again.last_seen_at.reset();
  ASSERT_TRUE(store->upsert_phone(again));
  EXPECT_EQ(store->get_phone("a")->value().last_seen_at, std::nullopt);
  EXPECT_EQ(*store->get_phone("zz"), std::nullopt);
}

TEST_F(StoreTest, RemovalQueuesOneRowWhetherOrNotThePhoneWasStored) {
  ASSERT_TRUE(store->upsert_phone(phone("a", "2026-01-01T00:00:00.000Z")));
  // The result says whether a phone row was deleted, not whether the removal was queued: both ids
  // end up queued, though "never" returns false each time. Repeats add no second row, as device_id
  // is the queue's primary key.
  EXPECT_TRUE(*store->remove_phone("a"));
  EXPECT_FALSE(*store->remove_phone("a"));
  EXPECT_FALSE(*store->remove_phone("never"));
  EXPECT_FALSE(*store->remove_phone("never"));
  auto pending = *store->pending_removals();
  // Sorted so that the test does not depend on the order in which the queue is returned.
  std::sort(pending.begin(), pending.end());
  EXPECT_EQ(pending, (std::vector<std::string>{"a", "never"}));
  EXPECT_EQ(*store->get_phone("a"), std::nullopt);

  ASSERT_TRUE(store->clear_pending_removal("a"));
  // Clearing an id that is not queued succeeds and leaves the others alone.
  ASSERT_TRUE(store->clear_pending_removal("not-pending"));
  EXPECT_EQ(*store->pending_removals(), std::vector<std::string>{"never"});
}

TEST_F(StoreTest, LastSeenOnlyMovesForward) {
  ASSERT_TRUE(store->upsert_phone(phone("a", "2026-01-01T00:00:00.000Z")));
  // `stored` is what phone "a" holds after the step, whichever id the step names.
  struct Step {
    std::string_view id, time;
    bool changed;
    std::optional<std::string> stored;
  };
  // The steps build on each other: each starts from the time the one before left behind. The last
  // uses a time later than the stored one, so its false can only come from the unknown id, which
  // counts as no change and not as an error.
  const Step steps[] = {
      {"a", "2026-01-02T00:00:00.000Z", true, "2026-01-02T00:00:00.000Z"},  // from NULL
      {"a", "2026-01-02T00:00:00.000Z", false, "2026-01-02T00:00:00.000Z"},  // equal
      {"a", "2026-01-01T23:59:59.999Z", false, "2026-01-02T00:00:00.000Z"},  // earlier
      {"a", "2026-01-02T00:00:00.001Z", true, "2026-01-02T00:00:00.001Z"},
      {"missing", "2027-01-01T00:00:00.000Z", false, "2026-01-02T00:00:00.001Z"},
  };
  for (const Step& s : steps) {
    const auto got = store->touch_last_seen(s.id, s.time);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, s.changed) << s.time;
    EXPECT_EQ(store->get_phone("a")->value().last_seen_at, s.stored) << s.time;
  }
}

TEST_F(StoreTest, ListsInPairingOrder) {
  EXPECT_EQ(*store->list_phones(), std::vector<PhoneRecord>{});
  // Inserted as c, a, b but expected as b, c, a, so neither insertion order nor id order would
  // pass; only paired_at gives that result.
  ASSERT_TRUE(store->upsert_phone(phone("c", "2026-01-03T00:00:00.000Z")));
  ASSERT_TRUE(store->upsert_phone(phone("a", "2026-01-05T00:00:00.000Z")));
  ASSERT_TRUE(store->upsert_phone(phone("b", "2026-01-01T00:00:00.000Z")));
  std::vector<std::string> ids;
  const auto listed = store->list_phones();
  ASSERT_TRUE(listed);
  for (const auto& p : *listed) ids.push_back(p.device_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"b", "c", "a"}));
}

TEST_F(StoreTest, RowsAreReadStrictlyExceptForAKeyOfTheWrongLength) {
  auto db = raw(path);
  // Keys of 16 and 33 bytes both read as 32 zero bytes instead of failing. The long one is random,
  // so cutting it to 32 bytes would not pass.
  ASSERT_TRUE(db.exec("INSERT INTO phones VALUES ('short', 'n', 'p', zeroblob(16), '2026-01-01T00:00:00.000Z', NULL);"
                      "INSERT INTO phones VALUES ('long', 'n', 'p', randomblob(33), '2026-01-02T00:00:00.000Z', NULL);"));
  for (const char* id : {"short", "long"}) EXPECT_EQ(store->get_phone(id)->value().k, (std::array<uint8_t, 32>{})) << id;

  // A name that is not text fails the whole list, and only that.
  ASSERT_TRUE(db.exec("INSERT INTO phones VALUES ('blob', x'00', 'p', zeroblob(32), '2026-01-03T00:00:00.000Z', NULL);"));
  // SQLite's column types are affinities: a TEXT column still stores a blob as a blob, so NOT NULL
  // TEXT does not keep such a row out and the reader has to check the type. The column numbers in
  // the messages count from 0.
  const auto list = store->list_phones();
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().display(), "column 1 (name) holds a blob, not text");
  EXPECT_FALSE(store->get_phone("blob"));
  EXPECT_TRUE(store->get_phone("short"));
  // The name is repaired in the same statement so that k is the first column to fail. A BLOB
  // column likewise keeps text as text.
  ASSERT_TRUE(db.exec("UPDATE phones SET name = 'n', k = 'text' WHERE device_id = 'blob'"));
  EXPECT_EQ(store->get_phone("blob").error().display(), "column 3 (k) holds text, not a blob");
}

TEST_F(StoreTest, AppliedOperationsKeepTheirFirstOutcome) {
  ASSERT_TRUE(store->record_applied_op("op1", "a", AppliedOutcome::Ack()));
  ASSERT_TRUE(store->record_applied_op("op2", "a", AppliedOutcome::Reject("that song is gone")));
  auto db = raw(path);
  const auto first_at = column_texts(db, "SELECT at FROM applied_ops WHERE op_id = 'op1'");
  // Recording a known op_id again succeeds but changes nothing: device, outcome, reason and time
  // all stay those of the first call.
  ASSERT_TRUE(store->record_applied_op("op1", "b", AppliedOutcome::Reject("later")));
  EXPECT_EQ(column_texts(db, "SELECT at FROM applied_ops WHERE op_id = 'op1'"), first_at);
  EXPECT_EQ(column_texts(db, "SELECT device_id || '/' || outcome || '/' || ifnull(reason, 'NULL') FROM applied_ops "
                             "ORDER BY op_id"),
            (std::vector<std::string>{"a/ack/NULL", "a/reject/that song is gone"}));
  ASSERT_EQ(first_at.size(), 1u);
  EXPECT_EQ(first_at[0].size(), 24u);  // 2026-01-31T09:05:07.250Z

  // Just the exact text 'ack' reads as an acknowledgement, and its reason is then ignored. Other
  // text, here 'ACK', reads as a rejection, with a NULL reason turned into an empty one.
  ASSERT_TRUE(db.exec("INSERT INTO applied_ops VALUES ('op3', 'a', 'ACK', 'shouted', 'x');"
                      "INSERT INTO applied_ops VALUES ('op4', 'a', 'ACK', NULL, 'x');"
                      "INSERT INTO applied_ops VALUES ('op5', 'a', 'ack', 'ignored', 'x');"));
  EXPECT_EQ(*store->applied_op_outcome("op1"), AppliedOutcome::Ack());
  EXPECT_EQ(*store->applied_op_outcome("op2"), AppliedOutcome::Reject("that song is gone"));
  EXPECT_EQ(*store->applied_op_outcome("op3"), AppliedOutcome::Reject("shouted"));
  EXPECT_EQ(*store->applied_op_outcome("op4"), AppliedOutcome::Reject(""));
  EXPECT_EQ(*store->applied_op_outcome("op5"), AppliedOutcome::Ack());
  EXPECT_EQ(*store->applied_op_outcome("never"), std::nullopt);
}

// A phone that sends operations without end keeps only its newest rows; the
// times are the store's clock's.
TEST(AppliedOps, EachPhoneKeepsItsNewestRowsStampedWithTheStoresClock) {
  TempDir tmp;
  const auto path = tmp / "peers.sqlite3";
  // Each reading of the clock moves it on by 1 ms, so the records get distinct, predictable times.
  // The lambda holds wall by reference, so wall is declared before the store and outlives it.
  int64_t wall = 1767225600000;  // 2026-01-01T00:00:00.000Z
  auto store = std::move(*PeerStore::open(path, StoreOptions{[&] { return wall++; }, 20}));
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(store->record_applied_op("b" + std::to_string(i), "b", AppliedOutcome::Ack()));
  // b0 to b2 took .000 to .002, so a0 is stamped .003 and a499 .502.
  for (int i = 0; i < 500; ++i)
    ASSERT_TRUE(store->record_applied_op("a" + std::to_string(i), "a", AppliedOutcome::Reject("no")));
  // Replaying one already recorded adds nothing and trims nothing.
  ASSERT_TRUE(store->record_applied_op("a499", "a", AppliedOutcome::Ack()));

  auto db = raw(path);
  const auto count = [&](const char* device) {
    return column_texts(db, fmt::format("SELECT count(*) FROM applied_ops WHERE device_id = '{}'", device)).at(0);
  };
  // Trimmed every 2 rows down to 20: never more than 21.
  const int kept = std::stoi(count("a"));
  EXPECT_GE(kept, 20);
  EXPECT_LE(kept, 21);
  // The newest 20 of 500 are a480 to a499. a479 may or may not remain, depending on when the last
  // trim ran, so it is not checked; a478 is gone either way.
  for (int i = 480; i < 500; ++i)
    EXPECT_EQ(*store->applied_op_outcome("a" + std::to_string(i)), AppliedOutcome::Reject("no")) << i;
  EXPECT_EQ(*store->applied_op_outcome("a0"), std::nullopt);
  EXPECT_EQ(*store->applied_op_outcome("a478"), std::nullopt);
  // The bound counts rows per phone: 500 rows from "a" push out none of the 3 from "b".
  EXPECT_EQ(count("b"), "3");
  // 'a499' sorts before 'b0', so its time comes first. It is still .502, which shows that the
  // replay did not restamp it.
  EXPECT_EQ(column_texts(db, "SELECT at FROM applied_ops WHERE op_id IN ('b0', 'a499') ORDER BY op_id"),
            (std::vector<std::string>{"2026-01-01T00:00:00.502Z", "2026-01-01T00:00:00.000Z"}));

  // A smaller bound at the next open: each phone is trimmed at its first row.
  store.reset();
  store = std::move(*PeerStore::open(path, StoreOptions{[&] { return wall++; }, 5}));
  ASSERT_TRUE(store->record_applied_op("a500", "a", AppliedOutcome::Ack()));
  EXPECT_EQ(count("a"), "5");
  EXPECT_EQ(count("b"), "3");
}

TEST_F(StoreTest, TheSecondStatementFailingKeepsTheFirstAndTheStoreUsable) {
  auto db = raw(path);
  // The phone is not stored, but this queues "a". Row triggers fire once per affected row, so
  // without it the DELETE trigger below would have nothing to fire on.
  ASSERT_TRUE(store->remove_phone("a"));
  // Triggers live in the database file, so those made on this connection also act on the store's
  // statements.
  ASSERT_TRUE(db.exec("CREATE TRIGGER no_clear BEFORE DELETE ON pending_removals BEGIN SELECT RAISE(ABORT, 'kept'); END;"
                      "CREATE TRIGGER no_queue BEFORE INSERT ON pending_removals BEGIN SELECT RAISE(ABORT, 'full'); END;"));

  // The phone is written first and the queue cleared second. The failing second step is reported
  // but does not roll back the first, so the caller sees an error although the phone is stored.
  const auto upserted = store->upsert_phone(phone("a", "2026-01-01T00:00:00.000Z"));
  ASSERT_FALSE(upserted);
  EXPECT_EQ(upserted.error().display(), "kept");
  EXPECT_TRUE(store->get_phone("a")->has_value());

  // Removal deletes the phone first and queues second, so the phone is gone despite the error. "a"
  // is still queued from the first call of this test; the trigger runs before the insert and fails
  // it even so.
  const auto removed = store->remove_phone("a");
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().display(), "full");
  EXPECT_FALSE(store->get_phone("a")->has_value());
  EXPECT_EQ(*store->pending_removals(), std::vector<std::string>{"a"});
}

TEST_F(StoreTest, TheSetInMemoryFollowsEveryWriteAndIsReadBackAtOpen) {
  // One reference is taken before any write and read after each, so paired() must return the live
  // set and not a snapshot.
  const PairedPhones& set = store->paired();
  ASSERT_TRUE(store->upsert_phone(phone("b", "2026-01-02T00:00:00.000Z", 2)));
  ASSERT_TRUE(store->upsert_phone(phone("a", "2026-01-03T00:00:00.000Z", 3)));
  ASSERT_TRUE(store->remove_phone("c"));
  EXPECT_EQ(set.get("b"), phone("b", "2026-01-02T00:00:00.000Z", 2));
  EXPECT_EQ(set.list(), *store->list_phones());
  EXPECT_EQ(set.pending_removals(), std::vector<std::string>{"c"});

  ASSERT_TRUE(store->touch_last_seen("a", "2026-02-01T00:00:00.000Z"));
  // An earlier time succeeds without effect, and the set must skip it just as the table does.
  ASSERT_TRUE(store->touch_last_seen("a", "2026-01-01T00:00:00.000Z"));
  EXPECT_EQ(set.get("a")->last_seen_at, "2026-02-01T00:00:00.000Z");
  ASSERT_TRUE(store->remove_phone("b"));
  ASSERT_TRUE(store->clear_pending_removal("c"));
  EXPECT_EQ(set.get("b"), std::nullopt);
  EXPECT_EQ(set.list(), *store->list_phones());
  EXPECT_EQ(set.pending_removals(), std::vector<std::string>{"b"});

  // Written behind the store's back: seen at the next open, a row that does
  // not read left out.
  auto db = raw(path);
  ASSERT_TRUE(db.exec("INSERT INTO phones VALUES ('d', 'n', 'p', zeroblob(32), '2026-01-04T00:00:00.000Z', NULL);"
                      "INSERT INTO phones VALUES ('blob', x'00', 'p', zeroblob(32), '2026-01-05T00:00:00.000Z', NULL);"
                      "INSERT INTO pending_removals VALUES ('e');"));
  // Reads of the set do not go to the tables, so a row written by another connection stays unseen
  // while this store is open.
  EXPECT_EQ(set.get("d"), std::nullopt);
  // `set` dangles from here on, as it belongs to the store; what follows goes through the reopened
  // one.
  store.reset();
  auto reopened = PeerStore::open(path);
  ASSERT_TRUE(reopened);
  std::vector<std::string> ids;
  for (const auto& p : (*reopened)->paired().list()) ids.push_back(p.device_id);
  // One unreadable row does not stop the open and is left out of the set, whereas list_phones
  // fails as a whole on such a row. The rest keep pairing order, "a" on the 3rd and "d" on the
  // 4th.
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "d"}));
  EXPECT_EQ((*reopened)->paired().pending_removals(), (std::vector<std::string>{"b", "e"}));
}

TEST_F(StoreTest, AFailedWriteLeavesTheSetAsTheTablesAre) {
  auto db = raw(path);
  ASSERT_TRUE(store->remove_phone("a"));
  ASSERT_TRUE(db.exec("CREATE TRIGGER no_clear BEFORE DELETE ON pending_removals BEGIN SELECT RAISE(ABORT, 'kept'); END;"));
  // The insert took effect and the clearing did not, so the set must show "a" as both stored and
  // pending. Updating memory once at the end, or not at all on failure, would make it differ from
  // the tables.
  ASSERT_FALSE(store->upsert_phone(phone("a", "2026-01-01T00:00:00.000Z")));
  EXPECT_TRUE(store->paired().get("a"));
  EXPECT_EQ(store->paired().pending_removals(), std::vector<std::string>{"a"});
  // A clearing that fails on its own leaves the id pending in memory too.
  ASSERT_FALSE(store->clear_pending_removal("a"));
  EXPECT_EQ(store->paired().pending_removals(), std::vector<std::string>{"a"});
}

}  // namespace
}  // namespace peer
