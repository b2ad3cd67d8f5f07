#pragma once
// The library snapshot and its JSON, kept between requests until the library
// changes, so asking again costs a check instead of a rebuild.

#include <cstdint>
#include <optional>
#include <string>

#include "asset_key.h"
#include "base/error.h"
#include "base/sqlite.h"
#include "vantry_core/library_view.h"
#include "vantry_songs/song_organisation.h"

namespace vantry_core {

// What the snapshot is built from has changed when any of these has: rows
// changed on the connection, commits by any other connection (SQLite's
// data_version), the listen folder's entries (names and types).
struct LibraryStamp {
  struct Listing {
    uint64_t entries = 0;
    uint64_t digest = 0;  // sum of a hash of each entry
    bool operator==(const Listing&) const = default;
  };
  int64_t changes = 0;
  int64_t data_version = 0;
  Listing listen;
  bool operator==(const LibraryStamp&) const = default;
};

class LibrarySnapshots {
 public:
  // The caller holds the connection's lock, for these and every write.
  base::Result<LibraryView> view(base::sql::Connection& conn, const CachePaths& cache, SongOrganisation& songs);
  base::Result<std::string> json(base::sql::Connection& conn, const CachePaths& cache, SongOrganisation& songs);

 private:
  // The kept snapshot, rebuilt first when it is missing or stale.
  base::Status refresh(base::sql::Connection& conn, const CachePaths& cache, SongOrganisation& songs);

  std::optional<LibraryStamp> stamp_;  // none: nothing kept
  LibraryView view_;
  std::optional<std::string> json_;  // written on first request
};

}  // namespace vantry_core
