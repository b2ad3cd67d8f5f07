#pragma once
// The library database "library.sqlite3": opening, schema steps, backups.

#include <cstdint>
#include <filesystem>

#include "base/error.h"
#include "base/sqlite.h"

namespace vantry_core {

inline constexpr uint32_t kSchemaVersion = 2;

// Creates the data folder, opens "library.sqlite3" in it (WAL, synchronous
// NORMAL, foreign keys on, 10 s busy timeout) and migrates it to version 2.
base::Result<base::sql::Connection> open_library_db(const std::filesystem::path& data_dir);

// A second, read-only connection to the "library.sqlite3" that
// open_library_db made (WAL readers see a snapshot and never wait for the
// writer), with the same busy timeout.
base::Result<base::sql::Connection> open_library_reader(const std::filesystem::path& data_dir);

// Applies the missing schema steps, each after a backup (unless it starts
// from version 0) and in its own transaction. A newer schema is refused.
base::Status migrate(base::sql::Connection& conn, const std::filesystem::path& data_dir);

// The stored version; creates the version table when missing (0 then).
base::Result<uint32_t> read_schema_version(base::sql::Connection& conn);

// Copies the live database to "backups/library-v{version}-{stamp}.sqlite3".
base::Result<std::filesystem::path> backup_before_migration(base::sql::Connection& conn,
                                                            const std::filesystem::path& data_dir,
                                                            uint32_t version);

namespace detail {
// The schema steps; replaceable for tests of a failing step.
struct SchemaSteps {
  const char* const* steps;
  uint32_t count;
};
SchemaSteps default_schema_steps();
base::Status migrate_with(base::sql::Connection& conn, const std::filesystem::path& data_dir, SchemaSteps steps);
}  // namespace detail

}  // namespace vantry_core
