#pragma once
// The byte form of a Features record, as kept in an asset's feature file.
//
// Little-endian, no gaps: "VMGF", u16 version 3, f32 duration_s, f32 bpm,
// f32 level_p95_db, u32 nframes, u32 nblocks, 12 f32 chroma_profile,
// 40 f32 mel_means (234 bytes of header), then mel (40 x nframes halves,
// band-major) and chroma_seq (12 x nblocks halves, block-major). band_onsets
// is not stored: decoding recomputes it, so a decoded record equals the one
// that was encoded. Pure functions; any thread.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "grouping/features.h"

namespace grouping {

inline constexpr std::array<char, 4> kFeatureCacheMagic{'V', 'M', 'G', 'F'};
inline constexpr std::uint16_t kFeatureCacheVersion = 3;
inline constexpr size_t kFeatureCacheHeaderBytes = 234;

class FeatureCacheError {
 public:
  enum class Kind { Version, Corrupt };

  static FeatureCacheError version() { return FeatureCacheError(Kind::Version, {}); }
  static FeatureCacheError corrupt(std::string message) { return FeatureCacheError(Kind::Corrupt, std::move(message)); }

  Kind kind() const { return kind_; }
  // The detail of a Corrupt error; empty for Version.
  const std::string& message() const { return message_; }
  // "feature cache is from an incompatible version" or "feature cache is corrupt: {message}".
  std::string display() const;
  // Version, or Corrupt("message").
  std::string debug() const;

 private:
  FeatureCacheError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  Kind kind_;
  std::string message_;
};

// Never fails. Values are rounded to the nearest half; those of a record from
// extract_features are already half-exact.
std::vector<std::uint8_t> encode_feature_cache(const Features& features);

// Checks, in order: magic ("bad magic"), version (Version), header length
// ("truncated header"), exact total length ("body length does not match
// header"), finite duration and tempo and nframes > 0 ("invalid header values").
tl::expected<Features, FeatureCacheError> decode_feature_cache(std::span<const std::uint8_t> bytes);

}  // namespace grouping
