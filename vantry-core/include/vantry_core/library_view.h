#pragma once
// The library snapshot shown to the desktop and the phones.

#include <optional>
#include <string>
#include <vector>

namespace vantry_core {

// Songs with their versions, review items, set-aside items and the time of
// the library's last change.
struct LibraryView {
  std::optional<std::string> updated_at;
};

}  // namespace vantry_core
