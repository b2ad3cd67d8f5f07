#pragma once
// Files that hold secrets: readable by the owner only, never written through
// a symbolic link.

#include <filesystem>
#include <string_view>

#include "base/error.h"

namespace base {

// Creates `dir` with every missing level, each level made with mode 0700.
// Levels that exist are left as they are. The system's error on failure.
Status create_private_dirs(const std::filesystem::path& dir);

// Makes a new folder of mode 0700 inside `parent`, named `prefix` and six
// random characters (mkdtemp(3)); the system's error on failure.
Result<std::filesystem::path> make_private_temp_dir(const std::filesystem::path& parent, std::string_view prefix);

// Replaces whatever is at `path` (a link itself, never its target) with a new
// file of mode 0600 holding `bytes`, synced to disk.
Status write_private_file(const std::filesystem::path& path, std::string_view bytes);

// Creates an empty file of mode 0600 when nothing is at `path`; fails when
// `path` is a symbolic link. An existing file keeps its content but is made
// 0600, and so are SQLite's "-wal" and "-shm" files beside it when they are
// regular files; fails with "<path> is open to other users and couldn't be
// made private" when that can't be done.
Status create_private_file(const std::filesystem::path& path);

// The whole file as bytes, after making it 0600 as create_private_file does;
// the system's error on failure.
Result<std::string> read_private_file(const std::filesystem::path& path);

}  // namespace base
