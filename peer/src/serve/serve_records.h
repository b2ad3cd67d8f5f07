#pragma once
// The records as phones receive them on "ctl": every member present, null
// for an absent value or a non-finite number, 32-bit floats widened exactly
// to 64 bits, and the members of every object in ascending byte order of
// their keys. The desktop's writers (declaration order, a float's own
// shortest digits) are a different form and are not used here.
//
// The values are nlohmann's default json, whose objects keep their members
// sorted by key; write_message gives the text. All of it is pure, never
// fails and may run on any thread.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "vantry_core/compare_result.h"
#include "vantry_core/library_view.h"
#include "vantry_core/status.h"

namespace peer {

nlohmann::json to_json_value(vantry_core::Phase v);
nlohmann::json to_json_value(vantry_core::NameSource v);
nlohmann::json to_json_value(vantry_core::TempoSource v);
nlohmann::json to_json_value(vantry_core::Tier v);
nlohmann::json to_json_value(vantry_core::ReviewKind v);
nlohmann::json to_json_value(vantry_core::SetAsideKind v);
nlohmann::json to_json_value(vantry_core::AlignMethod v);

nlohmann::json to_json_value(const vantry_core::ScanError& v);
// The core's errors, one per failing file, have no bound; a phone gets the
// first of them in path order, each whole, up to kPhoneScanErrors of them
// and while their text stays within kPhoneScanErrorBytes, so that a hello
// and a status push stay within what phones advertise they take. The
// desktop's own window gets the whole list from its own writer.
nlohmann::json to_json_value(const vantry_core::ScanStatus& v);
inline constexpr size_t kPhoneScanErrors = 100;
inline constexpr size_t kPhoneScanErrorBytes = 128 * 1024;

// Null for an absent record.
nlohmann::json to_json_value(const std::optional<vantry_core::DetectedTempo>& v);
nlohmann::json to_json_value(const std::optional<vantry_core::Tempo>& v);
nlohmann::json to_json_value(const vantry_core::SongVersion& v);
nlohmann::json to_json_value(const vantry_core::Song& v);
nlohmann::json to_json_value(const vantry_core::ReviewItem& v);
nlohmann::json to_json_value(const vantry_core::SetAsideItem& v);
nlohmann::json to_json_value(const vantry_core::LibraryView& v);

nlohmann::json to_json_value(const vantry_core::Segment& v);
nlohmann::json to_json_value(const vantry_core::CompareVersion& v);
nlohmann::json to_json_value(const vantry_core::CompareResult& v);

// The compact text of a message to a phone, at every depth: members in key
// order, strings as base::json::quote writes them (ill-formed UTF-8 as
// U+FFFD), integers as they are, any other number as its shortest digits
// (plain from 1e-5 to below 1e16: 120.0, 0.00001; else 1e+16, 1.5e-7),
// non-finite numbers as null. Recursive: give it records or values read
// through base::json::read, whose depth is bounded.
std::string write_message(const nlohmann::json& value);
void append_message(std::string& out, const nlohmann::json& value);

// A fragment index file's text as it goes to a phone inside the index
// reply: the file's one JSON value, re-emitted by write_message (members
// sorted, a repeated key once with its last value). None when the text is
// not one JSON value or nests too deep.
std::optional<nlohmann::json> read_fragment_index(std::string_view file_text);

}  // namespace peer
