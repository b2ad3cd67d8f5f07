#include "vantry_core/status.h"

#include "base/json.h"

namespace vantry_core {

std::string to_json(const ScanError& e) {
  std::string out = "{\"path\":";
  base::json::append_quoted(out, e.path);
  out += ",\"message\":";
  base::json::append_quoted(out, e.message);
  out += '}';
  return out;
}

std::string to_json(const ScanStatus& s) {
  std::string out = "{\"phase\":";
  base::json::append_quoted(out, phase_name(s.phase));
  out += ",\"queued\":" + std::to_string(s.queued);
  out += ",\"done\":" + std::to_string(s.done);
  out += ",\"current\":";
  if (s.current) base::json::append_quoted(out, *s.current);
  else out += "null";
  out += ",\"errors\":[";
  for (size_t i = 0; i < s.errors.size(); ++i) {
    if (i) out += ',';
    out += to_json(s.errors[i]);
  }
  out += "],\"lastScanAt\":";
  if (s.last_scan_at) base::json::append_quoted(out, *s.last_scan_at);
  else out += "null";
  out += '}';
  return out;
}

}  // namespace vantry_core
