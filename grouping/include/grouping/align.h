#pragma once
// Time alignment of one version of a song to a reference version, from the
// two recordings' onset envelopes (100 frames per second).
//
// Pure computation: calls share nothing, so any number of threads may align
// at once.

#include <cstdint>
#include <vector>

#include "grouping/beats.h"

namespace grouping {

// Identifies this alignment; stored alignments are reused only while it holds.
inline constexpr std::uint32_t kAlignVersion = 1;

struct Alignment {
  // One stretch of the reference: what is heard at reference time t is heard
  // at t + offset_s in the other version.
  struct Segment {
    double ref_start_s = 0;
    double ref_end_s = 0;
    double offset_s = 0;
    bool operator==(const Segment&) const = default;
  };
  enum class Method : std::uint8_t {
    Onset = 0,  // the map comes from the onset analysis
    None = 1,   // nothing usable was found: one segment with offset 0, confidence 0
  };

  // Contiguous segments in reference order from 0 to the reference duration.
  std::vector<Segment> map;
  double confidence = 0;  // 0 to 1; 0 for Method::None
  Method method = Method::None;
};

// Aligns `other` to `reference`, whose duration `ref_duration_s` ends the last
// segment and caps every segment end. Never fails: every input without a
// usable alignment (too short, silent, unmatched, fragmented) gives
// Method::None.
Alignment align_envelopes(const OnsetEnvelopes& reference, double ref_duration_s, const OnsetEnvelopes& other);

}  // namespace grouping
