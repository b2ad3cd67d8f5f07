/*
 * Turns the scan status and its file errors into JSON text by appending members to a string in a
 * fixed order. The status writes its list through the ScanError overload, so an error has the same
 * shape alone and inside a status.
 */
#include "vantry_core/status.h"

#include "base/json.h"

namespace vantry_core {

std::string to_json(const ScanError& e) {
  std::string out;
  base::json::ObjectWriter o(out);
  o.text("path", e.path);
  o.text("message", e.message);
  o.close();
  return out;
}

std::string to_json(const ScanStatus& s) {
  std::string out;
  base::json::ObjectWriter o(out);
  o.text("phase", phase_name(s.phase));
  o.whole("queued", s.queued);
  o.whole("done", s.done);
  o.opt_text("current", s.current);
  base::json::append_list(o.member("errors"), s.errors,
                          [](std::string& list, const ScanError& e) { list += to_json(e); });
  o.opt_text("lastScanAt", s.last_scan_at);
  o.close();
  return out;
}

}  // namespace vantry_core
