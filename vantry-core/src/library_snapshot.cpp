#include "library_snapshot.h"

#include <sqlite3.h>

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.h"

namespace vantry_core {
namespace {

// An entry's share of the listing's digest. Every request hashes every
// name, so the hash takes eight bytes a step; the digest never leaves the
// process.
uint64_t entry_hash(std::string_view name, unsigned char type) {
  return (std::hash<std::string_view>{}(name) ^ type) * 0x9e3779b97f4a7c15ull;
}

// Every entry of the listen folder, read once for the stamp and, with
// their names, for the build: the names in one text, so the folder costs
// no string per entry.
class ListenListing {
 public:
  explicit ListenListing(bool with_names) : with_names_(with_names) {}

  // False when the folder cannot be read in full.
  bool read(const std::filesystem::path& folder) {
    const auto complete = base::visit_dir(folder, [&](std::string_view name, base::FileType type) {
      if (type == base::FileType::Link || type == base::FileType::Unknown) keepable_ = false;
      ++digest_.entries;
      digest_.digest += entry_hash(name, static_cast<unsigned char>(type));
      if (!with_names_) return;
      read_.push_back({static_cast<uint32_t>(names_.size()), static_cast<uint32_t>(name.size()), type});
      names_.append(name);
    });
    return complete && *complete;
  }
  bool with_names() const { return with_names_; }

  // The entries by name and type, in any order. None when an entry's
  // readiness would need more than its name and type (a link, whose target
  // may change elsewhere; an unknown type): the snapshot is then built
  // afresh each time.
  std::optional<LibraryStamp::Listing> stamp() const {
    if (!keepable_) return std::nullopt;
    return digest_;
  }
  // Only with names; made only for a build.
  std::span<const ListenEntry> entries() {
    if (entries_.empty()) {
      entries_.reserve(read_.size());
      for (const Read& r : read_) entries_.push_back({std::string_view(names_).substr(r.at, r.size), r.type});
    }
    return entries_;
  }

 private:
  struct Read {
    uint32_t at, size;
    base::FileType type;
  };
  std::string names_;
  std::vector<Read> read_;
  std::vector<ListenEntry> entries_;  // views into names_
  LibraryStamp::Listing digest_;
  bool keepable_ = true;
  bool with_names_;
};

// The stamp, none when the snapshot may not be kept: see
// ListenListing::stamp, a folder that cannot be read in full, or no stored
// update time, which the snapshot then takes from the clock. The listing
// is kept for the build when it is complete. Its names are kept only when
// the rows already differ from the kept stamp's, that is when a build
// follows: most requests find the snapshot kept and read the folder for
// its digest alone.
base::Result<std::optional<LibraryStamp>> stamp_of(base::sql::Connection& conn, const CachePaths& cache,
                                                   const std::optional<LibraryStamp>& kept,
                                                   std::optional<ListenListing>& listen) {
  LibraryStamp s;
  s.changes = sqlite3_total_changes64(conn.raw());
  auto version = VANTRY_TRY(conn.prepare("PRAGMA data_version"));
  if (VANTRY_TRY(version.step())) s.data_version = version.int64(0);
  auto updated = VANTRY_TRY(conn.prepare("SELECT 1 FROM settings WHERE key = 'library_updated_at'"));
  const bool stored = VANTRY_TRY(updated.step());
  listen.emplace(!kept || kept->changes != s.changes || kept->data_version != s.data_version);
  if (!listen->read(cache.listen())) listen.reset();
  if (!stored || !listen) return std::optional<LibraryStamp>{};
  const auto listing = listen->stamp();
  if (!listing) return std::optional<LibraryStamp>{};
  s.listen = *listing;
  return std::optional<LibraryStamp>(s);
}

}  // namespace

base::Status LibrarySnapshots::refresh(base::sql::Connection& conn, const CachePaths& cache,
                                       SongOrganisation& songs) {
  std::optional<ListenListing> listen;
  const std::optional<LibraryStamp> now = VANTRY_TRY(stamp_of(conn, cache, stamp_, listen));
  if (now && stamp_ == now) return {};
  stamp_.reset();
  json_.reset();
  // The build finds the listening copies in the listing the stamp was made
  // of, if it has their names, so the snapshot shows the folder its stamp
  // describes; a change of the folder alone has it read again.
  std::optional<std::span<const ListenEntry>> listed;
  if (listen && listen->with_names()) listed = listen->entries();
  view_ = VANTRY_TRY(songs.build_library(conn, cache, listed));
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
