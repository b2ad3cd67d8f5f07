#pragma once
// Rules that only one operating system has, kept behind small seams so the
// rest of the core reads the same everywhere.

#include <filesystem>
#include <functional>

namespace vantry_core::platform {

// Answers whether the regular file at `path` is an online-only cloud
// placeholder: such a file is counted but must never be opened, since opening
// it makes the cloud provider download it. Linux has no such files, so the
// default check answers false.
using PlaceholderCheck = std::function<bool(const std::filesystem::path& path)>;

// The check in force. A caller that tests many files takes it once.
// Thread-safe.
PlaceholderCheck placeholder_check();
// Replaces the check for the whole process (tests); an empty function
// restores the default. Thread-safe; walks already running keep the check
// they took.
void set_placeholder_check(PlaceholderCheck check);

// The check in force, applied to one file.
bool is_cloud_placeholder(const std::filesystem::path& path);

}  // namespace vantry_core::platform
