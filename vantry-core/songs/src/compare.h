#pragma once
// Comparison of one to four versions of a song against the first, with the
// time alignments cached in the `alignments` table by aligner version.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "rounding.h"
#include "vantry_core/compare_result.h"
#include "vantry_songs/song_organisation.h"

namespace vantry_core {

inline constexpr std::size_t kMaxComparedVersions = 4;

// The comparison of `keys` (1 to 4 asset keys, the first the reference,
// repeats allowed) with each version's loudness, duration and time map.
//
// Versions whose decoded audio equals the reference's are "same" without any
// work. Every other version uses its cached alignment (the row of the ordered
// pair (reference, key) written by the current aligner version) when that row
// reads back; otherwise it is decoded from its listening copy together with
// the reference, aligned, and stored at once, replacing any earlier row.
//
// Takes context.conn_lock itself, only around database reads and writes: the
// caller must not hold it. Decoding (one thread per listening copy, through
// context.decode) and aligning (one thread per version aligned) run without
// the lock.
//
// Errors: BadRequest "pick 1 to 4 versions"; BadRequest "no version {key} in
// the library" for a key that is not an asset key (checked before anything
// else of that key) or has no ready asset; NotFound "the listening copy of
// {key} isn't ready"; "decoding the listening copy of {key}" caused by the
// decoder's error; a database error unchanged. Keys are checked in request
// order and the first failure is reported; alignments stored before a later
// failure stay stored.
base::Result<CompareResult> compare_versions(const CompareContext& context, const std::vector<std::string>& keys);

// Reads a stored time map: a JSON array of segments, each an object with
// "refStartS", "refEndS" and "offsetS" numbers (other keys ignored) or an
// array of those three numbers. Nothing when the text is not such a list, a
// key is missing or repeated, or the list is empty.
std::optional<std::vector<Segment>> parse_segments(std::string_view text);


// A duration in the largest unit ("s", "ms", "µs", "ns") in which it is at
// least 1, without trailing zeros: 1.25s, 830.5ms, 0ns.
std::string duration_text(std::chrono::nanoseconds d);

}  // namespace vantry_core
