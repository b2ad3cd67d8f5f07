/*
 * Lists the audio files below a watch folder and, separately, its subfolder tree with audio
 * counts. walk_folder goes depth first over an explicit stack of folders read in full; a WalkRule
 * decides which folders are entered and which files are listed, using lower-cased path parts
 * carried along in each Place. Links met below the starting folder are not followed, while the
 * starting folder itself may be one. list_subfolders goes level by level instead, so its cap
 * favours shallow folders, then sums the counts upwards and sorts the result into tree order.
 */
#include "walk.h"

#include <algorithm>
#include <climits>
#include <set>
#include <utility>

#include <unicode/bytestream.h>
#include <unicode/casemap.h>

#include "base/files.h"
#include "base/text.h"
#include "platform.h"

namespace vantry_core {
namespace {

namespace fs = std::filesystem;

// ---- text ----

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

// Full Unicode lower case (root locale). Bytes that are not valid UTF-8 pass
// through unchanged, so two different names never fold to one.
std::string unicode_lower(std::string_view text) {
  // Pure ASCII text skips ICU, as ASCII letters fold the same way in the root locale.
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
    return ascii_lowered(text);
  std::string out;
  icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(text.size()));
  UErrorCode status = U_ZERO_ERROR;
  icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), sink,
                            nullptr, status);
  if (U_FAILURE(status)) return ascii_lowered(text);
  return out;
}

std::string_view trim_slashes(std::string_view text) {
  while (!text.empty() && text.front() == '/') text.remove_prefix(1);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

// Keeps empty parts: "" gives one empty part and "a//b" gives "a", "" and "b". The result
// therefore has at least one part, which is_excluded relies on when it pops the last.
std::vector<std::string> split_slash(std::string_view text) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    const size_t slash = text.find('/', start);
    parts.emplace_back(text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return parts;
    start = slash + 1;
  }
}

bool name_has_audio_extension(std::string_view name) {
  // The extension is what follows the last dot: "song.old.flac" gives "flac", and "song." gives an
  // empty one, which matches nothing.
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view ext = name.substr(dot + 1);
  for (std::string_view audio : {"wav", "wave", "aif", "aiff", "aifc", "flac", "mp3", "m4a"})
    if (iequals_ascii(ext, audio)) return true;
  return false;
}

// ---- excludes ----

// The excludes of one walk, trimmed and lower-cased once.
class ExcludeMatcher {
 public:
  // Sorts each exclude into one of two kinds. Text without an inner slash is a folder name that
  // matches at any depth; text with one is a path that counts from the watch folder. "/Stems/" is
  // trimmed to the name "stems", while "./Mixes/Old" becomes the prefix "mixes/old/".
  explicit ExcludeMatcher(std::span<const std::string> excludes) {
    for (const std::string& exclude : excludes) {
      std::string text = unicode_lower(trim_slashes(base::text::trim_white_space(exclude)));
      if (text.empty()) continue;
      if (text.find('/') == std::string::npos) {
        names_.push_back(std::move(text));
        continue;
      }
      std::string_view path = text;
      while (path.starts_with("./")) path.remove_prefix(2);
      // The trailing slash makes the prefix end at a whole component: "mixes/old/" covers
      // "mixes/old/a.wav" but not "mixes/older/a.wav".
      prefixes_.push_back(std::string(path) + "/");
    }
  }

  bool empty() const { return names_.empty() && prefixes_.empty(); }

  // `dirs`: the lower-cased folder components of a path (every component
  // but the last); `text`: the whole lower-cased path.
  bool matches(std::span<const std::string> dirs, std::string_view text) const {
    for (const std::string& prefix : prefixes_)
      if (text.starts_with(prefix)) return true;
    for (const std::string& name : names_)
      if (std::find(dirs.begin(), dirs.end(), name) != dirs.end()) return true;
    return false;
  }

 private:
  std::vector<std::string> names_;     // folder names
  std::vector<std::string> prefixes_;  // subfolder paths, each with a trailing "/"
};

// ---- walk ----

using base::DirEntry;
using base::FileType;

// Reads a folder's entries, leaving out temporary names. Without
// `follow_link` opening never follows a link, so a folder swapped for a link
// after it was checked is not entered. An unreadable rest of the folder
// leaves what was read.
base::Result<std::vector<DirEntry>> list_dir(const std::string& path, bool follow_link) {
  auto listing = VANTRY_TRY(base::list_dir(path, follow_link));
  std::erase_if(listing.entries, [](const DirEntry& e) { return is_temporary_name(e.name); });
  return std::move(listing.entries);
}

std::string join(const std::string& folder, std::string_view name) {
  std::string out;
  out.reserve(folder.size() + 1 + name.size());
  out = folder;
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

using Identity = WalkRule::Identity;

Identity identity_of(const base::FileInfo& info) { return Identity{info.device, info.inode}; }

// Folders are known by device and inode instead of path text, so a skipped folder is recognised
// under another spelling of its path. Folders that do not exist at this moment are left out of the
// set.
std::set<Identity> existing_identities(std::span<const fs::path> folders) {
  std::set<Identity> out;
  for (const fs::path& folder : folders) {
    const auto info = base::file_info(folder);
    if (info && info->type == FileType::Directory) out.insert(identity_of(*info));
  }
  return out;
}

// Whether the folder is one of `skip` or lies inside one.
bool inside_any(const fs::path& folder, const std::set<Identity>& skip) {
  if (skip.empty()) return false;
  std::error_code ec;
  // Links are resolved first, so that climbing with parent_path visits the folder's real
  // ancestors.
  fs::path at = fs::canonical(folder, ec);
  if (ec) return false;
  while (true) {
    const auto info = base::file_info(at);
    if (info && skip.count(identity_of(*info))) return true;
    // The file system root has no relative part left; without this check parent_path would go on
    // returning the root and the loop would not end.
    if (!at.has_relative_path()) return false;
    at = at.parent_path();
  }
}

// One folder being walked: its entries, read in full when it was entered.
struct Level {
  std::string path;  // full path text
  std::string rel;   // below the watch folder; "" for the folder itself
  WalkRule::Place place;
  std::vector<DirEntry> entries;
  size_t next = 0;
};

// ---- subfolder tree ----

bool lower_components_less(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  // Compares component by component instead of as one string. With folders "a", "a b" and "a/b",
  // plain text order would put "a b" between "a" and its child, because a blank sorts before a
  // slash.
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace

bool is_audio_extension(const fs::path& path) { return name_has_audio_extension(path.filename().native()); }

// Besides whole-name and suffix patterns, ".tmp." is sought inside the name, so "song.tmp.wav"
// counts as temporary while "tmp.wav" does not. Case is ignored for ASCII letters only.
bool is_temporary_name(std::string_view name) {
  if (name.starts_with('.')) return true;
  if (name == "~" || name.starts_with("~$") || name.ends_with('~')) return true;
  const std::string lower = ascii_lowered(name);
  for (std::string_view suffix : {".tmp", ".temp", ".part", ".partial", ".crdownload", ".download", ".icloud"})
    if (lower.ends_with(suffix)) return true;
  return lower.find(".tmp.") != std::string::npos;
}

// The relative path comes from disk, where "/" alone separates components;
// a backslash in it is part of a name.
bool is_excluded(std::string_view relative_path, std::span<const std::string> excludes) {
  const ExcludeMatcher matcher(excludes);
  if (matcher.empty()) return false;
  const std::string lower = unicode_lower(relative_path);
  std::vector<std::string> parts = split_slash(lower);
  parts.pop_back();  // the file's own name is never compared with a folder name
  return matcher.matches(parts, lower);
}

struct WalkRule::Excludes {
  explicit Excludes(std::span<const std::string> excludes) : matcher(excludes) {}
  ExcludeMatcher matcher;
};

WalkRule::WalkRule(bool include_subfolders, std::span<const std::string> excludes,
                   std::span<const fs::path> skip_folders)
    : include_subfolders_(include_subfolders),
      excludes_(std::make_unique<const Excludes>(excludes)),
      skip_(existing_identities(skip_folders)) {}
// Defined where Excludes is complete, which destroying the unique_ptr requires.
WalkRule::~WalkRule() = default;
WalkRule::WalkRule(WalkRule&&) noexcept = default;

// Looks at the ancestors too, unlike enter, which checks only the folder itself: below an accepted
// root the walk would already have stopped at a skipped ancestor.
bool WalkRule::enters_root(const fs::path& folder) const { return !inside_any(folder, skip_); }

// Works out the child's Place, or nothing when the folder must not be entered. Entering "Old"
// below "mixes" gives lower_dirs {"mixes", "old"} and lower_rel "mixes/old".
std::optional<WalkRule::Place> WalkRule::enter(const Place& parent, std::string_view name,
                                               std::optional<Identity> identity) const {
  if (!include_subfolders_ || is_temporary_name(name) || (identity && skip_.count(*identity))) return std::nullopt;
  Place place{parent.lower_dirs, parent.lower_rel};
  std::string lower_name = unicode_lower(name);
  place.lower_rel = place.lower_rel.empty() ? lower_name : place.lower_rel + "/" + lower_name;
  place.lower_dirs.push_back(std::move(lower_name));
  // A folder is left out when a file inside it would be.
  if (excludes_->matcher.matches(place.lower_dirs, place.lower_rel + "/x")) return std::nullopt;
  return place;
}

// The file's own name only completes the path for the prefix check. Folder names are compared with
// parent.lower_dirs alone, so a file is not left out for sharing its name with an excluded folder.
bool WalkRule::lists_file(const Place& parent, std::string_view name) const {
  if (is_temporary_name(name)) return false;
  if (excludes_->matcher.empty()) return true;
  std::string lower_path = unicode_lower(name);
  if (!parent.lower_rel.empty()) lower_path = parent.lower_rel + "/" + lower_path;
  return !excludes_->matcher.matches(parent.lower_dirs, lower_path);
}

base::Result<std::vector<FoundFile>> walk_folder(const fs::path& folder, bool include_subfolders,
                                                 std::span<const std::string> excludes, const WalkOptions& options) {
  return walk_folder(folder, WalkRule(include_subfolders, excludes, options.skip_folders), options.is_placeholder);
}

base::Result<std::vector<FoundFile>> walk_folder(const fs::path& folder, const WalkRule& rule,
                                                 const std::function<bool(const fs::path&)>& placeholder) {
  const auto root = VANTRY_TRY(base::file_info(folder));
  if (root.type != FileType::Directory)
    return base::fail(base::Error("not a folder").with_code(std::make_error_code(std::errc::not_a_directory)));
  // A failure to read the watch folder itself is returned, while unreadable folders further down
  // are passed over, so an unreachable root is not mistaken for an empty one.
  auto root_entries = VANTRY_TRY(list_dir(folder.native(), /*follow_link=*/true));
  // A watch folder inside a skipped one is not a failure; it has no files to list.
  if (!rule.enters_root(folder)) return std::vector<FoundFile>{};

  const platform::PlaceholderCheck is_placeholder =
      placeholder ? placeholder : platform::PlaceholderCheck(platform::is_cloud_placeholder);
  std::vector<FoundFile> found;
  std::vector<Level> stack;
  stack.push_back(Level{folder.native(), "", {}, std::move(root_entries)});

  while (!stack.empty()) {
    Level& level = stack.back();
    if (level.next == level.entries.size()) {
      stack.pop_back();
      continue;
    }
    // The index moves on before any check, so each `continue` below goes to the next entry and the
    // loop ends.
    const DirEntry& entry = level.entries[level.next++];
    const bool audio_name = name_has_audio_extension(entry.name);
    // The directory entry's own type spares a stat for links and for files
    // that are not audio; folders are always stat'ed for their identity.
    if (entry.type == FileType::Link || (entry.type == FileType::Regular && !audio_name)) continue;
    if (entry.type != FileType::Unknown && entry.type != FileType::Regular && entry.type != FileType::Directory)
      continue;

    std::string path = join(level.path, entry.name);
    // From here on the type found by this stat decides, because the entry may have been replaced
    // since the folder was read.
    const auto st = base::file_info(path, /*follow_link=*/false);
    if (!st) continue;  // vanished or unreadable

    if (st->type == FileType::Directory) {
      auto place = rule.enter(level.place, entry.name, identity_of(*st));
      if (!place) continue;
      auto entries = list_dir(path, /*follow_link=*/false);
      if (!entries) continue;
      std::string rel = level.rel.empty() ? entry.name : level.rel + "/" + entry.name;
      stack.push_back(Level{std::move(path), std::move(rel), std::move(*place), std::move(*entries)});
      continue;  // `level` may dangle from here on
    }

    // The name is tested again for entries of unknown type, which were stat'ed whatever they were
    // called.
    if (st->type != FileType::Regular || !audio_name) continue;
    if (!rule.lists_file(level.place, entry.name)) continue;
    FoundFile file;
    file.relative_path = level.rel.empty() ? entry.name : level.rel + "/" + entry.name;
    file.name = entry.name;
    file.size = st->size;
    file.mtime = st->mtime_ms;
    file.path = fs::path(std::move(path));
    file.placeholder = is_placeholder(file.path);
    found.push_back(std::move(file));
  }
  return found;
}

// Does not follow a link, just as the walk does not, so the stamp takes size and mtime the same
// way FoundFile does.
base::Result<FileStamp> file_stamp(const fs::path& path) {
  const auto st = VANTRY_TRY(base::file_info(path, /*follow_link=*/false));
  if (st.type != FileType::Regular) return base::fail("not a regular file");
  return FileStamp{st.size, st.mtime_ms};
}

// Goes breadth first and refers to entries by their index in `list`, since push_back may move
// them; parent_of holds the parent's index at the same position. A folder skipped by name is
// listed but not expanded, so its contents are not counted.
base::Result<std::vector<Subfolder>> list_subfolders(const fs::path& folder,
                                                     std::span<const std::string> name_patterns) {
  const auto root = base::file_info(folder);
  if (!root || root->type != FileType::Directory) return base::fail("{} isn't a folder", folder.native());
  std::vector<std::string_view> patterns;
  for (const std::string& pattern : name_patterns)
    if (pattern.find('/') == std::string::npos) patterns.push_back(pattern);

  constexpr size_t none = SIZE_MAX;  // the listed folder, which has no entry
  std::vector<Subfolder> list;
  std::vector<size_t> parent_of;  // beside `list`
  struct Pending {
    size_t entry;
    std::string path;
  };
  std::vector<Pending> level{{none, folder.native()}};

  while (!level.empty()) {
    std::vector<Pending> next_level;
    for (const Pending& expanding : level) {
      std::vector<std::pair<std::string, std::string>> subfolders;  // lower-cased name, name
      uint32_t audio = 0;
      // A folder that cannot be listed counts as empty.
      auto entries = list_dir(expanding.path, /*follow_link=*/expanding.entry == none);
      for (const DirEntry& entry : entries ? *entries : std::vector<DirEntry>{}) {
        FileType type = entry.type;
        if (type == FileType::Unknown) {
          const auto st = base::file_info(join(expanding.path, entry.name), /*follow_link=*/false);
          if (!st) continue;
          type = st->type;
        }
        if (type == FileType::Link) continue;
        if (type == FileType::Directory)
          subfolders.emplace_back(unicode_lower(entry.name), entry.name);
        else if (name_has_audio_extension(entry.name))
          ++audio;
      }
      // Sorted before the cap applies, so a folder cut short keeps the names that come first.
      std::stable_sort(subfolders.begin(), subfolders.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      for (const auto& [lower, name] : subfolders) {
        if (list.size() >= kSubfolderCap) {
          // Marks the folder whose children did not all fit. Only this inner loop ends, so the
          // audio count below and the remaining folders of the level are still handled.
          if (expanding.entry != none) list[expanding.entry].more = true;
          break;
        }
        Subfolder entry;
        entry.rel = expanding.entry == none ? name : list[expanding.entry].rel + "/" + name;
        entry.depth = expanding.entry == none ? 1 : list[expanding.entry].depth + 1;
        entry.skipped_by_name = std::any_of(patterns.begin(), patterns.end(),
                                            [&](std::string_view p) { return iequals_ascii(name, p); });
        list.push_back(entry);
        parent_of.push_back(expanding.entry);
        if (!entry.skipped_by_name) next_level.push_back({list.size() - 1, join(expanding.path, name)});
      }
      if (expanding.entry != none) list[expanding.entry].audio_files = audio;
    }
    level = std::move(next_level);
  }

  // Children come after their parents, so one backward pass sums each subtree.
  for (size_t i = list.size(); i-- > 0;) {
    // Top-level entries have no parent entry to add to. If "a/b" has 2 files and "a/b/c" has 3, c
    // is added first, b becomes 5, and a then gains all 5.
    if (parent_of[i] == none) continue;
    list[parent_of[i]].audio_files += list[i].audio_files;
    list[parent_of[i]].more = list[parent_of[i]].more || list[i].more;
  }

  // Entries were collected level by level, while the result places each folder directly before its
  // own subtree. The split lower-cased path is built once per entry as the sort key.
  std::vector<std::pair<std::vector<std::string>, Subfolder>> keyed;
  keyed.reserve(list.size());
  // The entry is moved from only inside emplace_back, after the key has been computed from
  // entry.rel, so the order of the arguments does not matter.
  for (Subfolder& entry : list) keyed.emplace_back(split_slash(unicode_lower(entry.rel)), std::move(entry));
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return lower_components_less(a.first, b.first); });
  std::vector<Subfolder> out;
  out.reserve(keyed.size());
  for (auto& [key, entry] : keyed) out.push_back(std::move(entry));
  return out;
}

}  // namespace vantry_core
