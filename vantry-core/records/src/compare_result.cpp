/*
 * Turns a comparison result into JSON text from the inside out: each version and segment is
 * written to a string of its own, which the enclosing record takes in as finished JSON. Members
 * come out in the order of the calls.
 */
#include "vantry_core/compare_result.h"

#include "base/json.h"

namespace vantry_core {

std::string to_json(const Segment& s) {
  std::string out;
  base::json::ObjectWriter o(out);
  o.raw("refStartS", base::json::f64(s.ref_start_s));
  o.raw("refEndS", base::json::f64(s.ref_end_s));
  o.raw("offsetS", base::json::f64(s.offset_s));
  o.close();
  return out;
}

std::string to_json(const std::vector<Segment>& segments) {
  std::string out;
  base::json::append_list(out, segments, [](std::string& list, const Segment& s) { list += to_json(s); });
  return out;
}

std::string to_json(const CompareVersion& v) {
  std::string out;
  base::json::ObjectWriter o(out);
  o.text("assetKey", v.asset_key);
  // An absent value keeps its key, with null in its place.
  o.raw("lufs", v.lufs ? base::json::f64(*v.lufs) : "null");
  o.raw("durationS", base::json::f64(v.duration_s));
  // Already a JSON array, so it goes in raw and not as text.
  o.raw("segments", to_json(v.segments));
  o.raw("confidence", base::json::f64(v.confidence));
  o.text("method", align_method_name(v.method));
  o.close();
  return out;
}

std::string to_json(const CompareResult& r) {
  std::string out;
  base::json::ObjectWriter o(out);
  o.text("refKey", r.ref_key);
  base::json::append_list(o.member("versions"), r.versions,
                          [](std::string& list, const CompareVersion& v) { list += to_json(v); });
  o.close();
  return out;
}

}  // namespace vantry_core
