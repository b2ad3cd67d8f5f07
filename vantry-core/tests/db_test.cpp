/*
 * Checks how the library database is created, migrated, backed up and read. Each LibraryDb test
 * works in its own temporary folder, mostly through open_library_db; two call detail::migrate_with
 * directly, one to stop at version 1 and one to feed in a broken step. Results are read back from
 * the SQL tables, the backups folder and the captured log. The last test leaves the library aside
 * and exercises base::sql::Transaction on a scratch table.
 */
#include "db.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "support/temp_dir.h"

namespace vantry_core {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using vantry_test::TempDir;

// A missing backups folder counts as no backups, because directory_iterator would throw on it. The
// order is unspecified, so tests look at copies[0] only after asserting that there is exactly one.
std::vector<fs::path> backups(const fs::path& data) {
  std::vector<fs::path> out;
  if (!fs::exists(data / "backups")) return out;
  for (auto& e : fs::directory_iterator(data / "backups")) out.push_back(e.path());
  return out;
}

// Reads the first column of the first row. EXPECT does not stop the test, so the query has to
// prepare and yield a row for the return value to mean anything.
int64_t scalar(base::sql::Connection& conn, const std::string& query) {
  auto q = conn.prepare(query);
  EXPECT_TRUE(q.has_value()) << q.error().display();
  EXPECT_TRUE(*q->step());
  return q->int64(0);
}

TEST(LibraryDb, NewFolderGetsBothStepsAndOneBackupBetweenThem) {
  TempDir tmp;
  base::log::Capture log;
  auto conn = open_library_db(tmp / "data/nested");
  ASSERT_TRUE(conn) << conn.error().display();
  EXPECT_TRUE(fs::exists(tmp / "data/nested/library.sqlite3"));
  // The version is a single row that gets replaced, not a history: after two steps there is still
  // one row, holding 2.
  EXPECT_EQ(scalar(*conn, "SELECT count(*) FROM schema_version"), 1);
  EXPECT_EQ(scalar(*conn, "SELECT version FROM schema_version"), 2);
  auto copies = backups(tmp / "data/nested");
  // Two steps but one copy: the folder started without a database, so the only state copied is
  // version 1, just before step 2.
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_THAT(copies[0].filename().string(), StartsWith("library-v1-"));
  // The time in the name differs on each run, so only the length is compared: 8 digits, T, 9
  // digits and Z.
  EXPECT_EQ(copies[0].filename().string().size(), std::string("library-v1-20260114T153012026Z.sqlite3").size());
  EXPECT_THAT(log.messages("vantry_core::db"), ElementsAre("library database migrated to version 1",
                                                            "library database migrated to version 2"));
  // SQLite keeps foreign_keys per connection, so it has to be checked on the connection that was
  // handed out; the cascades depend on it.
  EXPECT_EQ(scalar(*conn, "PRAGMA foreign_keys"), 1);
  auto mode = conn->prepare("PRAGMA journal_mode");
  ASSERT_TRUE(*mode->step());
  EXPECT_EQ(mode->text(0), "wal");
}

// What a user made and where it lies is theirs alone, old copies included.
TEST(LibraryDb, TheFolderAndItsBackupsAreTheOwnersAlone) {
  TempDir tmp;
  const fs::path data = tmp / "data";
  fs::create_directories(data);
  // Starting from 0755 shows that a folder which already exists is tightened, not just one that is
  // newly created.
  fs::permissions(data, fs::perms(0755));
  ASSERT_TRUE(open_library_db(data));
  auto mode = [](const fs::path& p) { return static_cast<unsigned>(fs::status(p).permissions()); };
  EXPECT_EQ(mode(data), 0700u);
  EXPECT_EQ(mode(data / "backups"), 0700u);
  auto copies = backups(data);
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(mode(copies[0]), 0600u);
}

TEST(LibraryDb, ReopeningCurrentVersionDoesNothing) {
  TempDir tmp;
  ASSERT_TRUE(open_library_db(tmp.path()));
  // Starts after the first open, so the two migration messages of that open are not in the
  // capture.
  base::log::Capture log;
  auto again = open_library_db(tmp.path());
  ASSERT_TRUE(again);
  EXPECT_EQ(backups(tmp.path()).size(), 1u);
  EXPECT_TRUE(log.messages("vantry_core::db").empty());
}

TEST(LibraryDb, VersionOneGetsBackupThenStepTwoOnly) {
  TempDir tmp;
  {
    // The inner scope closes this connection before open_library_db opens the same file.
    auto conn = base::sql::Connection::open(tmp / "library.sqlite3");
    auto steps = detail::default_schema_steps();
    // Cutting the count to 1 makes migrate_with stop after the first step, which leaves a real
    // version 1 database behind.
    steps.count = 1;
    ASSERT_TRUE(detail::migrate_with(*conn, tmp.path(), steps));
  }
  base::log::Capture log;
  auto conn = open_library_db(tmp.path());
  ASSERT_TRUE(conn) << conn.error().display();
  EXPECT_THAT(log.messages("vantry_core::db"), ElementsAre("library database migrated to version 2"));
  auto copies = backups(tmp.path());
  ASSERT_EQ(copies.size(), 1u);
  auto copy = base::sql::Connection::open(copies[0]);
  ASSERT_TRUE(copy);
  // Opening the copy as a database proves that it was taken before step 2: it still says version 1
  // while the live file has moved on.
  EXPECT_EQ(scalar(*copy, "SELECT version FROM schema_version"), 1);
  EXPECT_EQ(scalar(*conn, "SELECT count(*) FROM pragma_table_info('assets') WHERE name = 'tempo_version'"), 1);
}

TEST(LibraryDb, NewerSchemaIsRefusedAndFileLeftUntouched) {
  TempDir tmp;
  {
    // Version 3 is the smallest one refused, one above the 2 this app understands.
    auto conn = base::sql::Connection::open(tmp / "library.sqlite3");
    ASSERT_TRUE(conn->exec("CREATE TABLE schema_version (version INTEGER NOT NULL);"
                           "INSERT INTO schema_version VALUES (3);"));
  }
  // Comparing all bytes also catches a change of journal mode, since SQLite records WAL in the
  // file header. The version therefore has to be checked before any setting that writes.
  const std::string before = vantry_test::read_file(tmp / "library.sqlite3");
  auto conn = open_library_db(tmp.path());
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().display(), "library database is version 3, newer than this app understands (2)");
  EXPECT_EQ(vantry_test::read_file(tmp / "library.sqlite3"), before);
  EXPECT_TRUE(backups(tmp.path()).empty());
  EXPECT_FALSE(fs::exists(tmp / "library.sqlite3-wal"));
}

TEST(LibraryDb, FailingStepRollsBackWholeAndKeepsItsBackup) {
  TempDir tmp;
  auto conn = base::sql::Connection::open(tmp / "library.sqlite3");
  // The first step is the real one. The second creates a table before it hits the bad SQL, so
  // there is something to roll back.
  const char* steps[] = {detail::default_schema_steps().steps[0],
                         "CREATE TABLE half_done (x); THIS IS NOT SQL;"};
  auto r = detail::migrate_with(*conn, tmp.path(), {steps, 2});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().display(), StartsWith("migration 1 \u2192 2: "));
  // Each step stands alone: step 1 stays committed at version 1, while the table from the failed
  // step is gone.
  EXPECT_EQ(scalar(*conn, "SELECT version FROM schema_version"), 1);
  EXPECT_EQ(scalar(*conn, "SELECT count(*) FROM sqlite_master WHERE name = 'half_done'"), 0);
  EXPECT_EQ(backups(tmp.path()).size(), 1u);
}

TEST(LibraryDb, BadPlacesGiveErrorsNamingThePath) {
  TempDir tmp;
  vantry_test::write_file(tmp / "plain-file", "x");
  // A folder cannot be made beneath a plain file, so this fails while creating the folder, before
  // SQLite is involved.
  auto under_file = open_library_db(tmp / "plain-file/data");
  ASSERT_FALSE(under_file);
  EXPECT_THAT(under_file.error().display(), StartsWith("creating " + (tmp / "plain-file/data").string() + ": "));

  vantry_test::write_file(tmp / "notdb/library.sqlite3", std::string(4096, 'x'));
  auto not_db = open_library_db(tmp / "notdb");
  ASSERT_FALSE(not_db);
  EXPECT_THAT(not_db.error().display(), HasSubstr((tmp / "notdb/library.sqlite3").string()));
  EXPECT_EQ(vantry_test::read_file(tmp / "notdb/library.sqlite3"), std::string(4096, 'x'));
}

TEST(LibraryDb, CascadesAndPairOrderCheck) {
  TempDir tmp;
  auto conn = open_library_db(tmp.path());
  ASSERT_TRUE(conn);
  // File f hangs on folder w and version v on song s. Only the parents are deleted, so the zero
  // counts below come from the cascades.
  ASSERT_TRUE(conn->exec(
      "INSERT INTO watch_folders (id, path, added_at) VALUES ('w', '/m', 't');"
      "INSERT INTO files (id, watch_folder_id, relative_path, name, size, mtime, first_seen_at)"
      " VALUES ('f', 'w', 'a.wav', 'a.wav', 1, 1, 't');"
      "INSERT INTO songs (id, display_name, created_at, updated_at) VALUES ('s', 'S', 't', 't');"
      "INSERT INTO versions (id, song_id, asset_key, label, confidence, tier, reason)"
      " VALUES ('v', 's', 'k', 'L', 1, 'sure', 'r');"
      "DELETE FROM watch_folders; DELETE FROM songs;"));
  EXPECT_EQ(scalar(*conn, "SELECT count(*) FROM files"), 0);
  EXPECT_EQ(scalar(*conn, "SELECT count(*) FROM versions"), 0);
  // The first key must sort strictly before the second: b,a and a,a are refused and a,b is
  // accepted, so a pair has only one valid order.
  EXPECT_FALSE(conn->exec("INSERT INTO pair_scores VALUES ('b', 'a', 0.5, '{}')"));
  EXPECT_FALSE(conn->exec("INSERT INTO pair_scores VALUES ('a', 'a', 0.5, '{}')"));
  EXPECT_TRUE(conn->exec("INSERT INTO pair_scores VALUES ('a', 'b', 0.5, '{}')"));
}

// The reader's read transaction is one snapshot: a commit of the writer
// meanwhile is seen only by the next one. It writes nothing.
TEST(LibraryDb, TheReaderReadsASnapshotAndNeverWrites) {
  TempDir tmp;
  auto conn = open_library_db(tmp.path());
  ASSERT_TRUE(conn) << conn.error().display();
  auto reader = open_library_reader(tmp.path());
  ASSERT_TRUE(reader) << reader.error().display();
  // Returns -1 when the statement does not prepare, a value that no real count can have.
  auto count = [&] {
    auto q = reader->prepare("SELECT count(*) FROM settings");
    EXPECT_TRUE(q && *q->step());
    return q ? q->int64(0) : -1;
  };
  ASSERT_TRUE(reader->exec("BEGIN"));
  // This read is needed: a plain BEGIN in SQLite takes no snapshot until the first read. Without
  // it the count after the insert would be 1, not 0.
  EXPECT_EQ(count(), 0);
  ASSERT_TRUE(conn->exec("INSERT INTO settings (key, value) VALUES ('artist_name', 'x')"));
  EXPECT_EQ(count(), 0);
  ASSERT_TRUE(reader->exec("ROLLBACK"));
  EXPECT_EQ(count(), 1);
  EXPECT_FALSE(reader->exec("DELETE FROM settings"));
  EXPECT_EQ(count(), 1);
}

TEST(Transaction, RollsBackUnlessCommitted) {
  TempDir tmp;
  auto conn = base::sql::Connection::open(tmp / "t.sqlite3");
  ASSERT_TRUE(conn->exec("CREATE TABLE t (x)"));
  {
    // tx leaves its scope without a commit, so its destructor undoes the insert.
    auto tx = base::sql::Transaction::begin(*conn);
    ASSERT_TRUE(conn->exec("INSERT INTO t VALUES (1)"));
  }
  EXPECT_EQ(scalar(*conn, "SELECT count(*) FROM t"), 0);
  {
    auto tx = base::sql::Transaction::begin(*conn);
    ASSERT_TRUE(conn->exec("INSERT INTO t VALUES (1)"));
    ASSERT_TRUE(tx->commit());
  }
  EXPECT_EQ(scalar(*conn, "SELECT count(*) FROM t"), 1);
}

}  // namespace
}  // namespace vantry_core
