/*
 * Writes JSON without throwing on invalid UTF-8, and looks up text members as pointers into the
 * message, valid only while it lives unchanged.
 */
#include "json_text.h"

namespace peer {

std::string compact(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

const std::string* text_at(const nlohmann::json& message, const char* key) {
  if (!message.is_object()) return nullptr;
  const auto it = message.find(key);
  return it != message.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

}  // namespace peer
