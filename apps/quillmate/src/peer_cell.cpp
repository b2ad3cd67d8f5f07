#include "quillmate_lib/peer_cell.h"

#include <cstdlib>

#include "base/json.h"

namespace quillmate {
namespace {

// Length of the UTF-8 white-space character at the front of `s`, or 0.
size_t white_space_at(std::string_view s) {
  auto u = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  if (s.empty()) return 0;
  if (u(0) == ' ' || (u(0) >= 0x09 && u(0) <= 0x0D)) return 1;
  if (s.size() >= 2 && u(0) == 0xC2 && (u(1) == 0x85 || u(1) == 0xA0)) return 2;
  if (s.size() >= 3) {
    if (u(0) == 0xE1 && u(1) == 0x9A && u(2) == 0x80) return 3;  // U+1680
    if (u(0) == 0xE2 && u(1) == 0x80 && (u(2) <= 0x8A || u(2) == 0xA8 || u(2) == 0xA9 || u(2) == 0xAF))
      return 3;                                                   // U+2000..200A, 2028, 2029, 202F
    if (u(0) == 0xE2 && u(1) == 0x81 && u(2) == 0x9F) return 3;  // U+205F
    if (u(0) == 0xE3 && u(1) == 0x80 && u(2) == 0x80) return 3;  // U+3000
  }
  return 0;
}

size_t white_space_before(std::string_view s) {
  for (size_t n : {1, 2, 3})
    if (s.size() >= n && white_space_at(s.substr(s.size() - n)) == n) return n;
  return 0;
}

std::string_view trim(std::string_view s) {
  while (size_t n = white_space_at(s)) s.remove_prefix(n);
  while (size_t n = white_space_before(s)) s.remove_suffix(n);
  return s;
}

bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = s[i];
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return false;
    i += n;
  }
  return true;
}

}  // namespace

std::string_view meeting_state_name(MeetingState state) {
  switch (state) {
    case MeetingState::Connected: return "connected";
    case MeetingState::Connecting: return "connecting";
    case MeetingState::Offline: return "offline";
  }
  return "offline";
}

std::string to_json(const PeerStatus& s) {
  std::string out = "{\"meeting\":\"";
  out += meeting_state_name(s.meeting);
  out += "\",\"vantryId\":";
  base::json::append_quoted(out, s.vantry_id);
  out += ",\"vantryName\":";
  base::json::append_quoted(out, s.vantry_name);
  out += ",\"phonesConnected\":" + std::to_string(s.phones_connected) + ",\"error\":";
  if (s.error)
    base::json::append_quoted(out, *s.error);
  else
    out += "null";
  out += "}";
  return out;
}

bool PeerCell::set(Value value) {
  std::lock_guard guard(lock_);
  if (value_) return false;
  value_ = std::move(value);
  return true;
}

std::optional<PeerCell::Value> PeerCell::get() const {
  std::lock_guard guard(lock_);
  return value_;
}

base::Result<std::shared_ptr<PhoneLink>> PeerCell::require() const {
  auto v = get();
  if (!v) return base::fail("the phone connection is still starting");
  if (auto* text = std::get_if<std::string>(&*v)) return base::fail("the phone connection isn't available: {}", *text);
  return std::get<std::shared_ptr<PhoneLink>>(*v);
}

std::string default_desktop_name() {
  for (const char* var : {"COMPUTERNAME", "HOSTNAME"}) {
    const char* value = std::getenv(var);
    if (!value || !valid_utf8(value)) continue;
    auto name = trim(value);
    if (!name.empty()) return std::string(name);
  }
  return "Vantry";
}

PeerStatus peer_status_snapshot(const PeerCell& cell) {
  auto v = cell.get();
  if (!v) return PeerStatus{MeetingState::Connecting, "", default_desktop_name(), 0, std::nullopt};
  if (auto* text = std::get_if<std::string>(&*v))
    return PeerStatus{MeetingState::Offline, "", default_desktop_name(), 0, *text};
  return std::get<std::shared_ptr<PhoneLink>>(*v)->status();
}

}  // namespace quillmate
