#pragma once
// The library database's writing connection with what reads through it.

#include <mutex>

#include "base/sqlite.h"
#include "library_snapshot.h"

namespace vantry_core {

struct SharedDatabase {
  std::mutex lock;  // guards conn and library_snapshots
  base::sql::Connection conn;
  LibrarySnapshots library_snapshots;
};

}  // namespace vantry_core
