#pragma once
// The phone link's JSON texts: the compact writer of everything it sends to
// the meeting point, and the typed look-up of a member it reads.

#include <string>

#include <nlohmann/json.hpp>

namespace peer {

// A JSON value as compact text; invalid UTF-8 in a text is replaced.
std::string compact(const nlohmann::json& value);

// The member `key` of an object when it is a text; null otherwise.
const std::string* text_at(const nlohmann::json& message, const char* key);

}  // namespace peer
