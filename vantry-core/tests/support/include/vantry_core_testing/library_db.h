#pragma once
// The core's library database, for the tests and benchmarks of units that
// read and write it without the rest of the core: made and migrated as the
// core makes it.

#include <filesystem>

#include "base/error.h"
#include "base/sqlite.h"

namespace vantry_core_testing {

// Creates the data folder and opens its "library.sqlite3" as the core's
// writing connection, migrated to the core's schema.
base::Result<base::sql::Connection> open_library_db(const std::filesystem::path& data_dir);

// A read-only connection to the database open_library_db made, as the
// regroup pass reads it.
base::Result<base::sql::Connection> open_library_reader(const std::filesystem::path& data_dir);

}  // namespace vantry_core_testing
