#pragma once
// Watch folders as callers see them, and the entries of the folder picker's
// subfolder list.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantry_core {

// Whether the folder was there and readable at its last scan.
enum class FolderState { Ok, Missing, Unreadable };

// "ok", "missing", "unreadable": also the stored and the JSON form.
std::string_view folder_state_name(FolderState state);

struct WatchFolder {
  std::string id;
  std::string path;  // canonical
  bool include_subfolders = true;
  std::vector<std::string> excludes;
  FolderState state = FolderState::Ok;
  // Present audio-named files that are not online-only, the ones the scan
  // refuses as not audio included: every problem file of the folder is
  // counted here, as the subfolder list counts by name.
  uint32_t audio_files = 0;
  uint32_t online_only = 0;  // present cloud placeholders
  std::optional<std::string> last_scan_at;

  bool operator==(const WatchFolder&) const = default;
};

// Keys in order: "id", "path", "includeSubfolders", "excludes", "state",
// "audioFiles", "onlineOnly", "lastScanAt" (null when never scanned). Texts
// not valid UTF-8 (a name from disk may hold any bytes) have each ill-formed
// part replaced by U+FFFD; only the JSON form is changed.
std::string to_json(const WatchFolder& folder);

// One entry of the folder picker's subfolder list.
struct Subfolder {
  std::string rel;            // below the listed folder, components joined with "/"
  uint32_t depth = 0;         // 1 for a direct subfolder of the listed folder
  uint32_t audio_files = 0;   // audio files here and in the listed, expanded folders below
  bool skipped_by_name = false;  // name matches a pattern: listed, not expanded
  bool more = false;          // the cap cut off subfolders of this folder or of one below it

  bool operator==(const Subfolder&) const = default;
};

// JSON form: {"rel", "depth", "audioFiles", "skippedByName", "more"}, in this
// order; "rel" repaired to UTF-8 as a watch folder's path is.
std::string to_json(const Subfolder& folder);

}  // namespace vantry_core
