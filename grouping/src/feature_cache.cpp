/*
 * Packs a Features record into a compact byte string and rebuilds it. A fixed-size header goes
 * first, low byte first: magic, version, scalars, the two counts, then the chroma profile and mel
 * means at full precision. The mel and chroma tables follow as half floats, with lengths that
 * depend only on those counts. Decoding checks magic, version, header and exact length in that
 * order before it sizes anything from the counts. Band onsets are not stored but computed again
 * from the decoded mel table.
 */
#include "grouping/feature_cache.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "half.h"

namespace grouping {
namespace {

void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

void put_f32(std::vector<std::uint8_t>& out, float v) { put_u32(out, std::bit_cast<std::uint32_t>(v)); }

// Halves of `values`, exactly `count` of them (zeros past the end of a short record).
void put_halves(std::vector<std::uint8_t>& out, const std::vector<float>& values, size_t count) {
  std::vector<std::uint16_t> halves(count, 0);
  floats_to_halves(std::span(values).first(std::min(count, values.size())), halves.data());
  for (std::uint16_t h : halves) put_u16(out, h);
}

// Reads fields in order; a read past the end marks the reader as short.
struct Reader {
  std::span<const std::uint8_t> bytes;
  size_t at = 0;
  bool short_read = false;

  std::uint32_t u32() {
    // The subtraction cannot wrap: reading starts at 6, after a length check, and moves on only
    // after a successful read. A failed read stays where it is, so later reads fail too and one
    // look at short_read after the whole header is enough.
    if (bytes.size() - at < 4) {
      short_read = true;
      return 0;
    }
    std::uint32_t v = 0;
    // Builds the value from the highest byte down: 01 02 00 00 gives 0x0201, or 513.
    for (int i = 3; i >= 0; --i) v = v << 8 | bytes[at + static_cast<size_t>(i)];
    at += 4;
    return v;
  }
  float f32() { return std::bit_cast<float>(u32()); }
};

// The caller sizes out first; exactly two bytes per element are read, with no bounds check here.
void read_halves(std::span<const std::uint8_t> bytes, std::vector<float>& out) {
  std::vector<std::uint16_t> halves(out.size());
  for (size_t i = 0; i < halves.size(); ++i)
    halves[i] = static_cast<std::uint16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
  halves_to_floats(halves, out.data());
}

}  // namespace

std::string FeatureCacheError::display() const {
  if (kind_ == Kind::Version) return "feature cache is from an incompatible version";
  return "feature cache is corrupt: " + message_;
}

std::string FeatureCacheError::debug() const {
  if (kind_ == Kind::Version) return "Version";
  return "Corrupt(\"" + message_ + "\")";
}

std::vector<std::uint8_t> encode_feature_cache(const Features& f) {
  std::vector<std::uint8_t> out;
  // 80 is two bytes for each of 40 mel bands, 24 two bytes for each of 12 pitch classes. The
  // decoder's length formula must match.
  out.reserve(kFeatureCacheHeaderBytes + 80 * f.nframes + 24 * f.nblocks);
  for (char c : kFeatureCacheMagic) out.push_back(static_cast<std::uint8_t>(c));
  put_u16(out, kFeatureCacheVersion);
  put_f32(out, f.duration_s);
  put_f32(out, f.bpm);
  put_f32(out, f.level_p95_db);
  put_u32(out, static_cast<std::uint32_t>(f.nframes));
  put_u32(out, static_cast<std::uint32_t>(f.nblocks));
  for (float v : f.chroma_profile) put_f32(out, v);
  for (float v : f.mel_means) put_f32(out, v);
  put_halves(out, f.mel, kMelBands * f.nframes);
  put_halves(out, f.chroma_seq, kPitchClasses * f.nblocks);
  return out;
}

tl::expected<Features, FeatureCacheError> decode_feature_cache(std::span<const std::uint8_t> bytes) {
  using Err = tl::unexpected<FeatureCacheError>;
  if (bytes.size() < 6 || std::memcmp(bytes.data(), kFeatureCacheMagic.data(), 4) != 0)
    return Err(FeatureCacheError::corrupt("bad magic"));
  if ((bytes[4] | bytes[5] << 8) != kFeatureCacheVersion) return Err(FeatureCacheError::version());

  Features f;
  Reader r{bytes, 6};
  f.duration_s = r.f32();
  f.bpm = r.f32();
  f.level_p95_db = r.f32();
  const std::uint32_t nframes = r.u32();
  const std::uint32_t nblocks = r.u32();
  for (float& v : f.chroma_profile) v = r.f32();
  for (float& v : f.mel_means) v = r.f32();
  if (r.short_read) return Err(FeatureCacheError::corrupt("truncated header"));

  // 64-bit arithmetic: both counts are 32-bit, so this cannot overflow.
  const std::uint64_t expected = kFeatureCacheHeaderBytes + 80ull * nframes + 24ull * nblocks;
  // Must come before the resizes, so that damaged counts cannot ask for a huge allocation. Ten
  // frames and two blocks need exactly 848 body bytes.
  if (bytes.size() != expected) return Err(FeatureCacheError::corrupt("body length does not match header"));

  f.nframes = nframes;
  f.nblocks = nblocks;
  f.mel.resize(kMelBands * f.nframes);
  f.chroma_seq.resize(kPitchClasses * f.nblocks);
  const auto body = bytes.subspan(kFeatureCacheHeaderBytes);
  read_halves(body.first(2 * f.mel.size()), f.mel);
  read_halves(body.subspan(2 * f.mel.size()), f.chroma_seq);

  if (!std::isfinite(f.duration_s) || !std::isfinite(f.bpm) || nframes == 0)
    return Err(FeatureCacheError::corrupt("invalid header values"));

  // Extraction also derives the onsets from the rounded mel table, so both paths start from the
  // same values.
  f.band_onsets = compute_band_onsets(f.mel, f.nframes);
  return f;
}

}  // namespace grouping
