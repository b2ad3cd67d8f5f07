/*
 * Builds a json tree from the core's records and writes it as text. The to_json_value overloads
 * call one another for nested records, with list for vectors and the opt_ helpers for values that
 * may be absent. write_message then walks the finished tree through append_message, which adds to
 * one string at every depth. The order of the assignments in an overload does not matter, since
 * the json object sorts its members by key.
 */
#include "serve/serve_records.h"

#include <charconv>

#include "base/json.h"
#include "base/json_read.h"

namespace peer {

namespace vc = vantry_core;
using nlohmann::json;

namespace {

// An absent value becomes an explicit null, so the member itself is still written.
json opt_text(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }
json opt_number(const std::optional<double>& v) { return v ? json(*v) : json(nullptr); }
// Exactly the float's value: 0.85f is 0.85000002384185791015625.
json widened(float v) { return json(static_cast<double>(v)); }

// A new item type needs its to_json_value declared above this template. Overloads in peer are
// found by the lookup made here, while the later lookup by argument searches the item type's own
// namespace.
template <class T>
json list(const std::vector<T>& items) {
  // Starts as an array, because a default json is null: an empty vector must come out as [].
  json out = json::array();
  for (const auto& item : items) out.push_back(to_json_value(item));
  return out;
}

template <class Int>
void append_integer(std::string& out, Int v) {
  // The longest 64-bit integers, such as -9223372036854775808, take 20 characters, so to_chars
  // can't run out of room and its error code needs no check.
  char digits[24];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, v).ptr);
}

}  // namespace

// The texts of the enums come from the core's own functions, so a changed name there changes what
// phones receive.
json to_json_value(vc::Phase v) { return json(vc::phase_name(v)); }
json to_json_value(vc::NameSource v) { return json(vc::enum_text(v)); }
json to_json_value(vc::TempoSource v) { return json(vc::enum_text(v)); }
json to_json_value(vc::Tier v) { return json(vc::enum_text(v)); }
json to_json_value(vc::ReviewKind v) { return json(vc::enum_text(v)); }
json to_json_value(vc::SetAsideKind v) { return json(vc::enum_text(v)); }
json to_json_value(vc::AlignMethod v) { return json(vc::align_method_name(v)); }

json to_json_value(const vc::ScanError& v) {
  json o = json::object();
  o["path"] = v.path;
  o["message"] = v.message;
  return o;
}

json to_json_value(const vc::ScanStatus& v) {
  json o = json::object();
  o["phase"] = to_json_value(v.phase);
  o["queued"] = v.queued;
  o["done"] = v.done;
  o["current"] = opt_text(v.current);
  json errors = json::array();
  size_t bytes = 0;
  for (const auto& error : v.errors) {
    // Tested before the error is converted, so nothing past the hundredth is built or measured.
    if (errors.size() == kPhoneScanErrors) break;
    json one = to_json_value(error);
    // Measured as it will be written, quotes and escapes included, since a path or message can
    // grow when it is escaped.
    bytes += write_message(one).size() + 1;  // and its comma
    // Stops here instead of skipping, so what is sent is an unbroken start of the core's list.
    // With errors of 1,999 bytes, each counts 2,000: 65 make 130,000 and fit in 131,072, the 66th
    // would make 132,000 and is left out. A first error over the limit leaves the array empty.
    if (bytes > kPhoneScanErrorBytes) break;
    errors.push_back(std::move(one));
  }
  o["errors"] = std::move(errors);
  o["lastScanAt"] = opt_text(v.last_scan_at);
  return o;
}

json to_json_value(const std::optional<vc::DetectedTempo>& v) {
  if (!v) return nullptr;
  json o = json::object();
  o["bpm"] = v->bpm;
  o["downbeatS"] = v->downbeat_s;
  return o;
}

json to_json_value(const std::optional<vc::Tempo>& v) {
  if (!v) return nullptr;
  json o = json::object();
  o["bpm"] = v->bpm;
  o["downbeatS"] = v->downbeat_s;
  o["beatsPerBar"] = v->beats_per_bar;
  o["source"] = to_json_value(v->source);
  o["confidence"] = v->confidence;
  // An optional again: a tempo with nothing detected still has "detected", as null.
  o["detected"] = to_json_value(v->detected);
  return o;
}

json to_json_value(const vc::SongVersion& v) {
  json o = json::object();
  o["assetKey"] = v.asset_key;
  o["label"] = v.label;
  o["exportedAt"] = opt_text(v.exported_at);
  o["durationS"] = widened(v.duration_s);
  o["tier"] = to_json_value(v.tier);
  o["confidence"] = widened(v.confidence);
  o["reason"] = v.reason;
  o["files"] = v.files;
  o["ready"] = v.ready;
  o["note"] = opt_text(v.note);
  o["tempo"] = to_json_value(v.tempo);
  o["lufs"] = opt_number(v.lufs);
  return o;
}

json to_json_value(const vc::Song& v) {
  json o = json::object();
  o["id"] = v.id;
  o["name"] = v.name;
  o["nameSource"] = to_json_value(v.name_source);
  o["versions"] = list(v.versions);
  o["latestExportAt"] = opt_text(v.latest_export_at);
  o["needsCheck"] = v.needs_check;
  return o;
}

json to_json_value(const vc::ReviewItem& v) {
  json o = json::object();
  o["id"] = v.id;
  o["kind"] = to_json_value(v.kind);
  o["assetKey"] = v.asset_key;
  o["songId"] = v.song_id;
  o["targetSongId"] = opt_text(v.target_song_id);
  o["score"] = widened(v.score);
  o["message"] = v.message;
  return o;
}

json to_json_value(const vc::SetAsideItem& v) {
  json o = json::object();
  o["assetKey"] = v.asset_key;
  o["kind"] = to_json_value(v.kind);
  o["name"] = v.name;
  o["path"] = v.path;
  o["note"] = opt_text(v.note);
  return o;
}

// The whole library becomes one tree in memory before any text is written, from songs through
// versions down to their tempo, so both the tree and its text grow with the number of versions.
json to_json_value(const vc::LibraryView& v) {
  json o = json::object();
  o["songs"] = list(v.songs);
  o["review"] = list(v.review);
  o["setAside"] = list(v.set_aside);
  o["updatedAt"] = v.updated_at;
  return o;
}

json to_json_value(const vc::Segment& v) {
  json o = json::object();
  o["refStartS"] = v.ref_start_s;
  o["refEndS"] = v.ref_end_s;
  o["offsetS"] = v.offset_s;
  return o;
}

json to_json_value(const vc::CompareVersion& v) {
  json o = json::object();
  o["assetKey"] = v.asset_key;
  o["lufs"] = opt_number(v.lufs);
  o["durationS"] = v.duration_s;
  o["segments"] = list(v.segments);
  o["confidence"] = v.confidence;
  o["method"] = to_json_value(v.method);
  return o;
}

json to_json_value(const vc::CompareResult& v) {
  json o = json::object();
  o["refKey"] = v.ref_key;
  o["versions"] = list(v.versions);
  return o;
}

// Only appends and never clears out, so a caller can put text in front. Each level of nesting is
// one more call on the stack.
void append_message(std::string& out, const json& value) {
  switch (value.type()) {
    case json::value_t::object: {
      // The default object is a std::map over std::string, whose order is
      // unsigned byte order: "Z" before "a", "name" before "nameSource".
      out.push_back('{');
      bool first = true;
      // Members come out sorted however they were set: "t" set before "id" still gives
      // {"id":7,"t":"rescan"}.
      for (const auto& [key, member] : value.get_ref<const json::object_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        base::json::append_quoted(out, key);
        out.push_back(':');
        append_message(out, member);
      }
      out.push_back('}');
      return;
    }
    case json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : value) {
        if (!first) out.push_back(',');
        first = false;
        append_message(out, item);
      }
      out.push_back(']');
      return;
    }
    case json::value_t::string: base::json::append_quoted(out, value.get_ref<const std::string&>()); return;
    case json::value_t::boolean: out.append(value.get<bool>() ? "true" : "false"); return;
    // Unsigned and signed values are read apart, because one above 9223372036854775807 does not
    // fit an int64_t. A whole number held as a double is neither and goes to append_f64.
    case json::value_t::number_unsigned: append_integer(out, value.get<uint64_t>()); return;
    case json::value_t::number_integer: append_integer(out, value.get<int64_t>()); return;
    case json::value_t::number_float: base::json::append_f64(out, value.get<double>()); return;
    // Binary and discarded values have no JSON text, so null stands in and the message stays well
    // formed.
    case json::value_t::null:
    case json::value_t::binary:
    case json::value_t::discarded: out.append("null"); return;
  }
  // Each case above returns, so this is reached only by a type value outside the enum.
  out.append("null");
}

std::string write_message(const json& value) {
  std::string out;
  append_message(out, value);
  return out;
}

std::optional<json> read_fragment_index(std::string_view file_text) { return base::json::read(file_text); }

}  // namespace peer
