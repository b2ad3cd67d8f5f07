#include "db.h"

#include <fmt/format.h>
#include <fmt/std.h>

#include <optional>
#include <system_error>

#include "base/files.h"
#include "base/log.h"
#include "base/time.h"

namespace vantry_core {
namespace fs = std::filesystem;

namespace {

// A database already at version 1 does not run this text again, so a changed table needs a new
// step. Asset keys are plain text with no foreign key, so deleting a row of assets leaves the
// files and versions that name it. The CHECK and primary key of pair_scores keep each pair once,
// smaller key first.
constexpr const char* kStep1 = R"sql(
CREATE TABLE watch_folders (
  id TEXT PRIMARY KEY,
  path TEXT NOT NULL UNIQUE,
  include_subfolders INTEGER NOT NULL DEFAULT 1,
  excludes TEXT NOT NULL DEFAULT '[]',
  added_at TEXT NOT NULL,
  state TEXT NOT NULL DEFAULT 'ok',
  last_scan_at TEXT
);
CREATE TABLE files (
  id TEXT PRIMARY KEY,
  watch_folder_id TEXT NOT NULL REFERENCES watch_folders(id) ON DELETE CASCADE,
  relative_path TEXT NOT NULL,
  name TEXT NOT NULL,
  size INTEGER NOT NULL,
  mtime INTEGER NOT NULL,
  fingerprint TEXT,
  exported_at TEXT,
  first_seen_at TEXT NOT NULL,
  missing_since TEXT,
  placeholder INTEGER NOT NULL DEFAULT 0,
  UNIQUE (watch_folder_id, relative_path)
);
CREATE INDEX files_fingerprint ON files(fingerprint);
CREATE TABLE assets (
  key TEXT PRIMARY KEY,
  status TEXT NOT NULL,
  duration_s REAL,
  sample_rate INTEGER,
  channels INTEGER,
  lufs_integrated REAL,
  true_peak_db REAL,
  pcm_hash TEXT,
  stream_path TEXT,
  index_path TEXT,
  features_path TEXT,
  silent INTEGER NOT NULL DEFAULT 0,
  error TEXT,
  processed_at TEXT
);
CREATE TABLE songs (
  id TEXT PRIMARY KEY,
  display_name TEXT NOT NULL,
  name_source TEXT NOT NULL DEFAULT 'auto',
  pinned_version_id TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE versions (
  id TEXT PRIMARY KEY,
  song_id TEXT NOT NULL REFERENCES songs(id) ON DELETE CASCADE,
  asset_key TEXT NOT NULL UNIQUE,
  label TEXT NOT NULL,
  exported_at TEXT,
  ready_at TEXT,
  confidence REAL NOT NULL,
  tier TEXT NOT NULL,
  reason TEXT NOT NULL,
  note TEXT,
  needs_check INTEGER NOT NULL DEFAULT 0,
  suggest_song_id TEXT,
  suggest_p REAL
);
CREATE TABLE set_aside (
  asset_key TEXT PRIMARY KEY,
  kind TEXT NOT NULL,
  at TEXT NOT NULL,
  note TEXT
);
CREATE TABLE grouping_decisions (
  id TEXT PRIMARY KEY,
  kind TEXT NOT NULL,
  asset_keys TEXT NOT NULL,
  song_id TEXT,
  value TEXT,
  origin TEXT NOT NULL,
  op_id TEXT NOT NULL UNIQUE,
  created_at TEXT NOT NULL
);
CREATE TABLE pair_scores (
  asset_a TEXT NOT NULL,
  asset_b TEXT NOT NULL,
  p REAL NOT NULL,
  signals TEXT NOT NULL,
  PRIMARY KEY (asset_a, asset_b),
  CHECK (asset_a < asset_b)
);
CREATE TABLE settings (
  key TEXT PRIMARY KEY,
  value TEXT
);
)sql";

// The added columns have no default, so asset rows from version 1 hold null in them until they are
// filled in.
constexpr const char* kStep2 = R"sql(
ALTER TABLE assets ADD COLUMN bpm REAL;
ALTER TABLE assets ADD COLUMN downbeat_s REAL;
ALTER TABLE assets ADD COLUMN tempo_conf REAL;
ALTER TABLE assets ADD COLUMN tempo_version INTEGER;
CREATE TABLE alignments (
  asset_a TEXT NOT NULL,
  asset_b TEXT NOT NULL,
  map TEXT NOT NULL,
  confidence REAL NOT NULL,
  method TEXT NOT NULL,
  version INTEGER NOT NULL,
  created_at TEXT NOT NULL,
  PRIMARY KEY (asset_a, asset_b)
);
)sql";

// Index v holds the step from version v to v + 1. A new step also needs the count in
// default_schema_steps and kSchemaVersion raised: with three steps but kSchemaVersion still 2, a
// database migrated to 3 would be refused at its next opening.
constexpr const char* kSteps[] = {kStep1, kStep2};

// The new tables and the new version number are committed together, so the stored number cannot
// run ahead of the tables. With v = 1 the single row ends up holding 2.
base::Status run_step(base::sql::Connection& conn, const char* batch, uint32_t v) {
  auto tx = VANTRY_TRY(base::sql::Transaction::begin(conn));
  if (auto r = conn.exec(batch); !r) return base::fail(r.error().context(fmt::format("migration {} \u2192 {}", v, v + 1)));
  VANTRY_CHECK(conn.exec("DELETE FROM schema_version"));
  auto ins = VANTRY_TRY(conn.prepare("INSERT INTO schema_version (version) VALUES (?1)"));
  VANTRY_CHECK(ins.bind(1, static_cast<int64_t>(v) + 1).run());
  return tx.commit();
}

// Asks sqlite_master first, because read_schema_version would create a missing table and this look
// must write nothing. No table and an empty table both give an empty result.
base::Result<std::optional<int64_t>> stored_version_read_only(base::sql::Connection& conn) {
  auto has = VANTRY_TRY(conn.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'schema_version'"));
  if (!VANTRY_TRY(has.step())) return std::optional<int64_t>{};
  auto q = VANTRY_TRY(conn.prepare("SELECT version FROM schema_version"));
  if (!VANTRY_TRY(q.step())) return std::optional<int64_t>{};
  return std::optional<int64_t>(q.int64(0));
}

base::Status refuse_newer_schema(base::sql::Connection& conn) {
  // Not a database (or unreadable): the journal-mode step reports it with the path.
  auto v = stored_version_read_only(conn);
  if (v && *v && **v > int64_t{kSchemaVersion})
    return base::fail("library database is version {}, newer than this app understands ({})", **v, kSchemaVersion);
  return {};
}

}  // namespace

namespace detail {

SchemaSteps default_schema_steps() { return {kSteps, 2}; }

base::Status migrate_with(base::sql::Connection& conn, const fs::path& data_dir, SchemaSteps steps) {
  uint32_t v = VANTRY_TRY(read_schema_version(conn));
  if (v > steps.count)
    return base::fail("library database is version {}, newer than this app understands ({})", v, steps.count);
  while (v < steps.count) {
    // Version 0 means no step is recorded yet, so no copy is made. From version 1 the loop writes
    // a library-v1 copy, runs steps[1] and stores 2. Steps already committed stay when a later one
    // fails.
    if (v != 0) VANTRY_CHECK(backup_before_migration(conn, data_dir, v));
    VANTRY_CHECK(run_step(conn, steps.steps[v], v));
    v += 1;
    base::log::get("vantry_core::db")->info("library database migrated to version {}", v);
  }
  return {};
}

}  // namespace detail

base::Result<uint32_t> read_schema_version(base::sql::Connection& conn) {
  VANTRY_CHECK(conn.exec("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)"));
  auto stmt = VANTRY_TRY(conn.prepare("SELECT version FROM schema_version"));
  if (!VANTRY_TRY(stmt.step())) return 0u;
  // A stored value that is not an integer in range is refused rather than guessed at.
  auto raw = conn.prepare("SELECT typeof(version), version FROM schema_version");
  if (!raw) return base::fail(raw.error());
  (void)VANTRY_TRY(raw->step());
  const int64_t value = raw->int64(1);
  // SQLite keeps text in an INTEGER column when it cannot convert it, and reads such text as a
  // number on request: "abc" would come back as 0 and pass for a new database. Hence the type test
  // beside the range.
  if (raw->text(0) != "integer" || value < 0 || value > int64_t{UINT32_MAX})
    return base::fail("the library database's version is not a valid number");
  return static_cast<uint32_t>(value);
}

namespace {

// The library says what its user made and where it lies: for the owner only.
base::Status keep_private(const fs::path& p, fs::perms keep) {
  // The replace option sets exactly these bits, dropping any group or other access the path had.
  std::error_code ec;
  fs::permissions(p, keep, fs::perm_options::replace, ec);
  if (ec) return base::fail(base::system_error(ec).context(fmt::format("making {} private", p.string())));
  return {};
}

}  // namespace

base::Result<fs::path> backup_before_migration(base::sql::Connection& conn, const fs::path& data_dir,
                                               uint32_t version) {
  const fs::path dir = data_dir / "backups";
  VANTRY_CHECK(base::create_directories(dir));
  // The folder is closed to other users before the copy is created in it, so they cannot reach the
  // copy while it still has its default permissions.
  VANTRY_CHECK(keep_private(dir, fs::perms::owner_all));
  const fs::path copy = dir / fmt::format("library-v{}-{}.sqlite3", version, base::compact_stamp(base::now_millis()));
  auto target = VANTRY_TRY(base::sql::Connection::open(copy));
  VANTRY_CHECK(conn.backup_to(target, 256));
  VANTRY_CHECK(keep_private(copy, fs::perms::owner_read | fs::perms::owner_write));
  return copy;
}

base::Status migrate(base::sql::Connection& conn, const fs::path& data_dir) {
  return detail::migrate_with(conn, data_dir, detail::default_schema_steps());
}

base::Result<base::sql::Connection> open_library_db(const fs::path& data_dir) {
  if (auto r = base::create_directories(data_dir); !r)
    return base::fail(r.error().context(fmt::format("creating {}", data_dir.string())));
  VANTRY_CHECK(keep_private(data_dir, fs::perms::owner_all));
  const fs::path file = data_dir / "library.sqlite3";
  auto conn = base::sql::Connection::open(file);
  if (!conn) return base::fail(conn.error().context(fmt::format("opening {}", file.string())));
  // A newer schema is refused before anything (even the journal mode) is
  // written, so the file stays byte-for-byte as it was.
  VANTRY_CHECK(refuse_newer_schema(*conn));
  if (auto r = conn->exec("PRAGMA journal_mode = WAL"); !r)
    return base::fail(r.error().context(fmt::format("opening {}", file.string())));
  VANTRY_CHECK(conn->exec("PRAGMA synchronous = NORMAL"));
  // Off by default in SQLite and ignored inside a transaction, so it is set before migrate begins
  // one. Without it the ON DELETE CASCADE clauses would do nothing.
  VANTRY_CHECK(conn->exec("PRAGMA foreign_keys = ON"));
  VANTRY_CHECK(conn->set_busy_timeout(10000));
  VANTRY_CHECK(migrate(*conn, data_dir));
  return std::move(*conn);
}

base::Result<base::sql::Connection> open_library_reader(const fs::path& data_dir) {
  const fs::path file = data_dir / "library.sqlite3";
  auto conn = base::sql::Connection::open(file);
  if (!conn) return base::fail(conn.error().context(fmt::format("opening {}", file.string())));
  // SQLite then refuses statements that would change the database through this connection.
  VANTRY_CHECK(conn->exec("PRAGMA query_only = ON"));
  VANTRY_CHECK(conn->set_busy_timeout(10000));
  return std::move(*conn);
}

}  // namespace vantry_core
