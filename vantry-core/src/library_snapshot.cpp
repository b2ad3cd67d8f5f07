#include "library_snapshot.h"

#include <sqlite3.h>

#include <string_view>

#include "base/files.h"

namespace vantry_core {
namespace {

uint64_t fnv1a(std::string_view text, unsigned char type) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : text) h = (h ^ c) * 1099511628211ull;
  return (h ^ type) * 1099511628211ull;
}

// The listen folder's entries, by name and type, in any order. None when
// an entry's readiness would need more than its name and type (a link,
// whose target may change elsewhere; an unknown type) or the folder cannot
// be listed: the snapshot is then built afresh each time.
std::optional<LibraryStamp::Listing> listing_of(const std::filesystem::path& folder) {
  LibraryStamp::Listing out;
  bool keepable = true;
  const auto complete = base::visit_dir(folder, [&](std::string_view name, base::FileType type) {
    if (type == base::FileType::Link || type == base::FileType::Unknown) keepable = false;
    ++out.entries;
    out.digest += fnv1a(name, static_cast<unsigned char>(type));
  });
  if (!complete || !*complete || !keepable) return std::nullopt;
  return out;
}

// None when the snapshot may not be kept: see listing_of, or no stored
// update time, which the snapshot then takes from the clock.
base::Result<std::optional<LibraryStamp>> stamp_of(base::sql::Connection& conn, const CachePaths& cache) {
  LibraryStamp s;
  s.changes = sqlite3_total_changes64(conn.raw());
  auto version = VANTRY_TRY(conn.prepare("PRAGMA data_version"));
  if (VANTRY_TRY(version.step())) s.data_version = version.int64(0);
  auto updated = VANTRY_TRY(conn.prepare("SELECT 1 FROM settings WHERE key = 'library_updated_at'"));
  if (!VANTRY_TRY(updated.step())) return std::optional<LibraryStamp>{};
  auto listing = listing_of(cache.listen());
  if (!listing) return std::optional<LibraryStamp>{};
  s.listen = *listing;
  return std::optional<LibraryStamp>(s);
}

}  // namespace

base::Status LibrarySnapshots::refresh(base::sql::Connection& conn, const CachePaths& cache,
                                       SongOrganisation& songs) {
  const std::optional<LibraryStamp> now = VANTRY_TRY(stamp_of(conn, cache));
  if (now && stamp_ == now) return {};
  stamp_.reset();
  json_.reset();
  view_ = VANTRY_TRY(songs.build_library(conn, cache));
  // Reading the stamp changes no rows, so a stamp taken before the build
  // still describes what the build read.
  stamp_ = now;
  return {};
}

base::Result<LibraryView> LibrarySnapshots::view(base::sql::Connection& conn, const CachePaths& cache,
                                                 SongOrganisation& songs) {
  VANTRY_CHECK(refresh(conn, cache, songs));
  return view_;
}

base::Result<std::string> LibrarySnapshots::json(base::sql::Connection& conn, const CachePaths& cache,
                                                 SongOrganisation& songs) {
  VANTRY_CHECK(refresh(conn, cache, songs));
  if (!json_) json_ = to_json(view_);
  return *json_;
}

}  // namespace vantry_core
