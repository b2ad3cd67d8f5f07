#pragma once
// The assets pair scoring works over: every ready asset with features.

#include <mutex>
#include <set>
#include <string>

namespace vantry_core {

struct ScoredKeys {
  std::mutex lock;  // guards keys; taken alone
  std::set<std::string> keys;
};

}  // namespace vantry_core
