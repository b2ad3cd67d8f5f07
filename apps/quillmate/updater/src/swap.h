#pragma once
// Swapping an unpacked update in place of the installed program.

#include <filesystem>

#include "base/error.h"

namespace quillmate_updater {

// Puts every top-level entry of `staged` (a folder on the same file system
// as `install_dir`, normally inside it) in place of the entry of the same name
// in `install_dir`, each by one rename: an atomic exchange of the two names
// where the file system offers it, else the old entry is first moved aside
// into `staged`. Entries of `install_dir` that the update does not name are
// left alone. If any rename fails, every entry already swapped is put back,
// so the program stays as it was. On success `staged` holds the old entries
// and the caller removes it. Names in `staged` starting with ".quillmate-"
// are refused.
base::Status swap_in(const std::filesystem::path& staged, const std::filesystem::path& install_dir);

}  // namespace quillmate_updater
