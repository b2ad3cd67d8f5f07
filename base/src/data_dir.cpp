/*
 * Turns an optional setting into a path, with an empty value counting as unset.
 */
#include "base/data_dir.h"

namespace base {

std::optional<std::filesystem::path> data_dir_override(const std::optional<std::string>& value) {
  if (!value || value->empty()) return std::nullopt;
  return std::filesystem::path(*value);
}

}  // namespace base
