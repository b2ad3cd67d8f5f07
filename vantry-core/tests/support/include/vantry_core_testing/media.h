#pragma once
// FFmpeg as the core runs it, for song organisation's comparison tests and
// benchmarks: listening copies made as the core makes them, and their
// decodes to the analysis samples.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/process.h"
#include "vantry_core/cache_paths.h"
#include "vantry_songs/song_organisation.h"

namespace vantry_core_testing {

// The FFmpeg the core would find with no path given.
std::filesystem::path system_ffmpeg();

// What making a listening copy gives of `input`.
struct ListeningCopy {
  std::vector<float> samples;  // the analysis samples, mono 22,050 Hz
  std::optional<double> lufs_integrated;
  std::string pcm_hash;
  std::filesystem::path stream_path;  // the listening copy in the cache
};

// The key's listening copy and fragment index in `cache`, with the loudness
// and the analysis samples; fails as the core's processing does.
base::Result<ListeningCopy> make_listening_copy(const std::filesystem::path& ffmpeg,
                                                const std::filesystem::path& input,
                                                const vantry_core::CachePaths& cache, std::string_view key);

// The analysis samples of any file FFmpeg reads, whole or piece by piece
// (then the number of samples).
base::Result<std::vector<float>> decode_to_mono(const std::filesystem::path& ffmpeg,
                                                const std::filesystem::path& input);
base::Result<std::uint64_t> decode_to_mono_pieces(const std::filesystem::path& ffmpeg,
                                                  const std::filesystem::path& input,
                                                  const vantry_core::DecodedPieces& take);

// The comparison's decoder as the core builds it: each run in `children`,
// which outlives the decoder.
vantry_core::DecodeListeningCopy listening_copy_decoder(std::filesystem::path ffmpeg, base::ChildGroup& children);

}  // namespace vantry_core_testing
