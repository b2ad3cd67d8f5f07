#pragma once
// The core's kept library snapshot, for the snapshot benchmark: the view and
// its JSON kept between requests until the library changes.

#include <memory>
#include <string>

#include "base/error.h"
#include "base/sqlite.h"
#include "vantry_core/cache_paths.h"
#include "vantry_songs/song_organisation.h"

namespace vantry_core {
class LibrarySnapshots;
}

namespace vantry_core_testing {

class LibrarySnapshots {
 public:
  LibrarySnapshots();
  ~LibrarySnapshots();

  // The JSON of the kept snapshot, rebuilt first when the library changed.
  // The caller is the connection's only user meanwhile.
  base::Result<std::string> json(base::sql::Connection& conn, const vantry_core::CachePaths& cache,
                                 vantry_core::SongOrganisation& songs);

 private:
  std::unique_ptr<vantry_core::LibrarySnapshots> kept_;
};

}  // namespace vantry_core_testing
