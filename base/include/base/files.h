#pragma once
// Small file-system operations as error values.

#include <filesystem>

#include "base/error.h"

namespace base {

// Creates the folder with all missing parents; the system's error on failure.
Status create_directories(const std::filesystem::path& dir);

// True when the path exists and is a regular file (not a folder); never fails.
bool regular_file_exists(const std::filesystem::path& p);

}  // namespace base
