#pragma once
// Rules that only one operating system has, kept behind small seams so the
// rest of the core reads the same everywhere.

#include <filesystem>
#include <functional>

namespace vantry_core::platform {

// Answers whether the regular file at `path` is an online-only cloud
// placeholder: such a file is counted but must never be opened, since opening
// it makes the cloud provider download it.
using PlaceholderCheck = std::function<bool(const std::filesystem::path& path)>;

// The platform's check: Linux has no placeholders, so it answers false.
// Another check is injected through VantryOptions::is_placeholder.
bool is_cloud_placeholder(const std::filesystem::path& path);

}  // namespace vantry_core::platform
