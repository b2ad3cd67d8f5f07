#pragma once
// The one rule for VELMARO_DATA_DIR, shared by the shell (where the data
// folder is) and the phone link (where the identity key is kept), so the
// two never disagree.

#include <filesystem>
#include <optional>
#include <string>

namespace base {

inline constexpr const char* kDataDirVariable = "VELMARO_DATA_DIR";

// The data folder the environment names, given the variable's raw value:
// none when it is unset or empty.
std::optional<std::filesystem::path> data_dir_override(const std::optional<std::string>& value);

}  // namespace base
