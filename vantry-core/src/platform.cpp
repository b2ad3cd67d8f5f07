#include "platform.h"

#include <mutex>

namespace vantry_core::platform {
namespace {

bool never_placeholder(const std::filesystem::path&) { return false; }

std::mutex check_lock;  // guards current_check
PlaceholderCheck current_check = never_placeholder;

}  // namespace

PlaceholderCheck placeholder_check() {
  std::lock_guard lock(check_lock);
  return current_check;
}

void set_placeholder_check(PlaceholderCheck check) {
  std::lock_guard lock(check_lock);
  current_check = check ? std::move(check) : PlaceholderCheck(never_placeholder);
}

bool is_cloud_placeholder(const std::filesystem::path& path) { return placeholder_check()(path); }

}  // namespace vantry_core::platform
