#pragma once
// The operations behind the facade's folder commands. Every operation runs on
// the caller's thread and holds the connection lock only around its own
// statements.

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.h"
#include "base/error.h"
#include "shared_database.h"
#include "status_board.h"
#include "worker_command.h"
#include "vantry_core/watch_folder.h"

namespace vantry_core {

struct VantryShared;

// The stored text of a state; any other stored text reads as ok.
FolderState folder_state_from_text(std::string_view text);

// Every new folder starts with these excludes; the subfolder listing hides
// folders of these names when it is given no names.
inline const std::array<std::string, 5> DEFAULT_NAME_EXCLUDES = {"Samples", "Backup", "Ableton Project Info",
                                                                 "Audio Files", "Stems"};

// The stored excludes column as a list; anything but a JSON list of texts
// gives an empty list.
std::vector<std::string> excludes_from_json(std::string_view json_text);

// Absolute, links followed, as the file system names it (realpath). Fails
// with the file system's error when the path does not exist or cannot be
// resolved.
base::Result<std::filesystem::path> canonical_folder_path(const std::filesystem::path& path);

// The operations behind Vantry::folders, subfolders, add_folder,
// remove_folder, set_folder_excludes and skip_subfolder, over the parts
// they use; the facade forwards to these. Commands for the worker go out on
// `commands` after the connection lock is released; a closed channel is
// ignored.
namespace watch_folders {

// Every folder, oldest first, with its counts of present files: its audio
// files are its present file rows that are not placeholders and the
// audio-named files its last scan refused (the board's refused counts), so
// that every problem file of a folder is among its audio files.
base::Result<std::vector<WatchFolder>> list(SharedDatabase& db, const StatusBoard& board);

// The subfolder tree of a path; no names given: DEFAULT_NAME_EXCLUDES.
// Fails with "{path} isn't reachable" or list_subfolders' failure. Uses no
// database.
base::Result<std::vector<Subfolder>> subfolders(const std::filesystem::path& path,
                                                const std::optional<std::vector<std::string>>& names);

// Stores a new folder (the default excludes, then each skip entry as
// "./sub/path"), or finds the one already stored under the canonical path
// (its skip list is then ignored). Sends FoldersChanged, then ScanFolder.
base::Result<WatchFolder> add(SharedDatabase& db, const StatusBoard& board, const base::Sender<WorkerCommand>& commands, const std::filesystem::path& path,
                              const std::vector<std::string>& skip);

// Deletes the folder with its file rows, sends FoldersChanged and regroups
// on the calling thread (regroup lock, then connection lock).
base::Status remove(VantryShared& shared, const std::string& id);

// Stores the excludes, trimmed, empty entries dropped; sends ScanFolder.
base::Result<WatchFolder> set_excludes(SharedDatabase& db, const StatusBoard& board, const base::Sender<WorkerCommand>& commands, const std::string& id,
                                       const std::vector<std::string>& excludes);

// Adds "./sub/path" for a folder strictly inside the watch folder, unless an
// entry equal to it ignoring ASCII case is there; rescans either way.
base::Result<WatchFolder> skip_subfolder(SharedDatabase& db, const StatusBoard& board, const base::Sender<WorkerCommand>& commands, const std::string& id,
                                         const std::filesystem::path& path);

}  // namespace watch_folders
}  // namespace vantry_core
