#pragma once
// The comparison of one to four versions against the first, the reference,
// and its JSON form for the desktop: every key present, in declaration
// order, null for an absent or non-finite value, compact text.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantry_core {

// How a version's time map was found; align_method_name gives its JSON and
// stored text.
enum class AlignMethod {
  Same,       // identical decoded audio (or the reference itself): one segment, offset 0, confidence 1
  Onset,      // aligned from onset envelopes
  Unaligned,  // the aligner found no map: one segment, offset 0, the aligner's confidence
};

constexpr std::string_view align_method_name(AlignMethod m) {
  switch (m) {
    case AlignMethod::Same: return "same";
    case AlignMethod::Onset: return "onset";
    case AlignMethod::Unaligned: return "none";
  }
  return "none";
}

// On the reference's stretch [ref_start_s, ref_end_s), reference time t is
// the version's own time t + offset_s.
struct Segment {
  double ref_start_s = 0;  // 3 decimals
  double ref_end_s = 0;    // 3 decimals
  double offset_s = 0;     // 4 decimals
  bool operator==(const Segment&) const = default;
};

struct CompareVersion {
  std::string asset_key;
  std::optional<double> lufs;  // integrated loudness, 2 decimals
  double duration_s = 0;       // 3 decimals; 0 when unknown
  std::vector<Segment> segments;  // in reference order
  double confidence = 0;          // 3 decimals; 1 for AlignMethod::Same
  AlignMethod method = AlignMethod::Unaligned;
  bool operator==(const CompareVersion&) const = default;
};

struct CompareResult {
  std::string ref_key;                   // the first requested key
  std::vector<CompareVersion> versions;  // one per requested key, in request order
  bool operator==(const CompareResult&) const = default;
};

// {"refStartS":..,"refEndS":..,"offsetS":..}
std::string to_json(const Segment& segment);
// [segment,...]: also the stored form of a cached time map.
std::string to_json(const std::vector<Segment>& segments);
// {"assetKey":..,"lufs":..,"durationS":..,"segments":[..],"confidence":..,"method":..}
std::string to_json(const CompareVersion& version);
// {"refKey":..,"versions":[..]}
std::string to_json(const CompareResult& result);

}  // namespace vantry_core
