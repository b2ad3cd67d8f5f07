/*
 * Answers the placeholder question with a constant, without looking at the path.
 */
#include "platform.h"

namespace vantry_core::platform {

bool is_cloud_placeholder(const std::filesystem::path&) { return false; }

}  // namespace vantry_core::platform
