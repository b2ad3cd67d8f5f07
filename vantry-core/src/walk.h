#pragma once
// The folder walk: which files of a watch folder are candidates, a file's
// size and time as the walk saw them, and the subfolder tree of the folder
// picker.
//
// Every function here reads the file system only, keeps no state and may be
// called from any thread. Names read from disk are never rewritten (on Linux a
// backslash is an ordinary character of a name); relative paths join their
// components with "/".

#include <compare>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "vantry_core/watch_folder.h"

namespace vantry_core {

// One candidate file found by walk_folder.
struct FoundFile {
  std::filesystem::path path;  // full path: the watch folder's path joined with relative_path
  std::string relative_path;   // below the watch folder, components joined with "/"
  std::string name;            // the file's own name, as read from disk
  uint64_t size = 0;           // bytes
  int64_t mtime = 0;           // last write, whole ms since 1970 UTC; 0 before 1970
  bool placeholder = false;    // online-only cloud placeholder (never opened)

  bool operator==(const FoundFile&) const = default;
};

// The most entries list_subfolders returns.
inline constexpr size_t kSubfolderCap = 2000;

// True when the extension (after the last "." of the final component) is,
// ignoring ASCII case, one of wav, wave, aif, aiff, aifc, flac, mp3, m4a.
bool is_audio_extension(const std::filesystem::path& path);

// True for hidden names (leading "."), editor and office leftovers ("~",
// "~$..." and "...~") and names of partial downloads and temporary files
// (".tmp", ".temp", ".part", ".partial", ".crdownload", ".download",
// ".icloud" at the end, or ".tmp." anywhere, ignoring ASCII case).
bool is_temporary_name(std::string_view name);

// Whether a path relative to the watch folder is left out by the excludes.
// An exclude without "/" (after trimming blanks and slashes) is a folder
// name: it matches any folder component of the path, never the file's own
// name. One with "/" is a subfolder path ("./" prefixes dropped): it matches
// everything below that subfolder. Both compare in Unicode lower case.
bool is_excluded(std::string_view relative_path, std::span<const std::string> excludes);

// What a walk may be told besides the folder and its excludes.
struct WalkOptions {
  // Folders that are never entered (the application's own data and cache
  // folders); a watch folder that is one of them, or lies inside one, yields
  // no files. Compared by identity, not by spelling; folders that do not
  // exist are ignored.
  std::vector<std::filesystem::path> skip_folders;
  // Tells online-only placeholders; empty: platform::is_cloud_placeholder.
  std::function<bool(const std::filesystem::path&)> is_placeholder;
};

// Which entries of a watch folder the walk enters or lists. The watcher
// follows the same rule, so it watches exactly the folders the walk enters
// and drops events of what the walk leaves out.
class WalkRule {
 public:
  // A folder the walk enters: its path below the watch folder, lower-cased,
  // as components and as text ("" for the watch folder itself).
  struct Place {
    std::vector<std::string> lower_dirs;
    std::string lower_rel;
  };
  // Identity of a folder on disk, for the skipped folders.
  struct Identity {
    uint64_t dev = 0;
    uint64_t ino = 0;
    auto operator<=>(const Identity&) const = default;
  };

  // skip_folders: never entered (the application's own folders), compared
  // by identity; those that do not exist are ignored.
  WalkRule(bool include_subfolders, std::span<const std::string> excludes,
           std::span<const std::filesystem::path> skip_folders);
  ~WalkRule();
  WalkRule(WalkRule&&) noexcept;

  // False when the watch folder is one of the skipped folders or lies inside
  // one: the walk then yields nothing.
  bool enters_root(const std::filesystem::path& folder) const;
  // The place of the subfolder `name` of `parent`, or none when the walk
  // does not enter it: subfolders are not included, or the name is
  // temporary, or excluded, or its identity (when known) is a skipped
  // folder's. Links are the caller's to leave out.
  std::optional<Place> enter(const Place& parent, std::string_view name, std::optional<Identity> identity) const;
  // Whether a file `name` in the entered folder `parent` can be listed: not
  // when the name is temporary or excluded. (Its extension is not judged.)
  bool lists_file(const Place& parent, std::string_view name) const;

 private:
  struct Excludes;
  bool include_subfolders_;
  std::unique_ptr<const Excludes> excludes_;
  std::set<Identity> skip_;
};

// Lists the candidate audio files of a watch folder, in the order the walk
// met them (depth first, in the order the file system lists entries).
// Temporary names are left out, and folders with a temporary or excluded
// name are not entered. Symbolic links below the folder are skipped; the
// folder itself is followed when it is a link. With include_subfolders false
// only the folder's own entries are visited. Placeholder files are listed
// with `placeholder` set and never opened.
//
// Fails only for the folder itself, with the system's error code: its
// metadata cannot be read (ENOENT tells a missing folder), it is not a
// folder (ENOTDIR, text "not a folder"), or it cannot be listed. Entries below that cannot be read, or that vanish
// during the walk, are skipped.
base::Result<std::vector<FoundFile>> walk_folder(const std::filesystem::path& folder, bool include_subfolders,
                                                 std::span<const std::string> excludes,
                                                 const WalkOptions& options = {});
// The same walk under a rule made beforehand.
base::Result<std::vector<FoundFile>> walk_folder(
    const std::filesystem::path& folder, const WalkRule& rule,
    const std::function<bool(const std::filesystem::path&)>& is_placeholder = {});

// A regular file's size and modification time exactly as walk_folder records
// them, for telling whether a file changed since it was found. Fails when
// the file is gone, unreadable or no longer a regular file (links are not
// followed, as in the walk).
struct FileStamp {
  uint64_t size = 0;
  int64_t mtime = 0;  // whole ms since 1970 UTC; 0 before 1970
  bool operator==(const FileStamp&) const = default;
};
base::Result<FileStamp> file_stamp(const std::filesystem::path& path);

// The subfolder tree below `folder` for the folder picker, breadth first up
// to kSubfolderCap entries, returned in tree order (each folder right before
// its subtree, siblings by lower-cased name). Temporary names and symbolic
// links are left out. A folder whose name equals one of name_patterns
// (ignoring ASCII case; patterns with "/" are ignored) is listed but not
// expanded. A folder that cannot be listed shows as empty.
// Fails with "{folder} isn't a folder" when the path is not a folder.
base::Result<std::vector<Subfolder>> list_subfolders(const std::filesystem::path& folder,
                                                     std::span<const std::string> name_patterns);

}  // namespace vantry_core
