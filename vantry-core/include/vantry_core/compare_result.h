#pragma once
// The comparison of one to four versions against the first.

#include <string>
#include <vector>

namespace vantry_core {

struct CompareResult {
  std::string reference;
};

}  // namespace vantry_core
