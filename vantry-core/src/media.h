#pragma once
// Everything the core asks of FFmpeg, which runs as a child process (never
// linked): finding the executable, choosing the AAC encoder, the runs that
// make an asset's listening copy with its loudness and analysis samples, decoding any file to analysis samples, and the fragment index
// written beside every listening copy.
//
// Analysis samples are mono 32-bit floats at 22050 Hz, as FFmpeg's "f32le"
// output; a trailing partial sample is dropped.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "asset_key.h"
#include "base/process.h"
#include "vantry_songs/song_organisation.h"

namespace vantry_core {

// Integrated loudness (LUFS) and true peak (dBFS) from FFmpeg's loudness
// summary; either may be absent or negative infinity.
struct Loudness {
  std::optional<double> lufs_integrated;
  std::optional<double> true_peak_db;
};

// Sample rate and channel count of the input's audio stream.
struct StreamInfo {
  std::optional<std::uint32_t> sample_rate;
  std::optional<std::uint32_t> channels;
};

// One moof box of a listening copy: its start time in seconds (rounded to
// the millisecond) and its byte offset.
struct Fragment {
  double start = 0;
  std::uint64_t offset = 0;
  friend bool operator==(const Fragment&, const Fragment&) = default;
};

inline constexpr std::string_view kListeningCopyMime = "audio/mp4; codecs=\"mp4a.40.2\"";

// The index of one listening copy, in the order of its JSON keys.
struct FragmentIndex {
  std::string mime{kListeningCopyMime};
  std::uint64_t size = 0;   // bytes of the listening copy
  std::uint64_t init = 0;   // end of the moov box: the initialisation segment's length
  double duration = 0;      // end of the last fragment, seconds, to the millisecond
  std::vector<Fragment> frags;
  friend bool operator==(const FragmentIndex&, const FragmentIndex&) = default;
};

struct MediaResult {
  Loudness loudness;
  std::vector<float> samples;
  std::string pcm_hash;  // first 32 hex digits of BLAKE3 over every byte FFmpeg wrote to stdout
  std::filesystem::path stream_path;
  std::filesystem::path index_path;
  FragmentIndex index;
  StreamInfo stream_info;
};

// Where to look for FFmpeg; unset fields are skipped.
struct FfmpegSearch {
  std::optional<std::filesystem::path> override_path;  // used unchanged
  std::optional<std::string> env_value;                // VELMARO_FFMPEG; used unchanged when not empty
  std::optional<std::filesystem::path> exe_dir;        // the folder of the running program
  std::optional<std::string> path_var;                 // PATH
};

// The first of: the override; VELMARO_FFMPEG when not empty; "ffmpeg" beside
// the running program; "ffmpeg" in the first PATH entry that has it (entries
// split at ":", empty ones skipped); the bare name "ffmpeg". A candidate of
// the last three must be a regular file with an execute bit. The first two
// are not checked: a wrong path shows when a run fails to start. Never fails.
std::filesystem::path locate_ffmpeg(const std::optional<std::filesystem::path>& override_path);
std::filesystem::path locate_ffmpeg_in(const FfmpegSearch& search);

// "aac_at" when `ffmpeg -hide_banner -encoders` lists it as a word, else
// "aac" (also when the probe cannot run). Probed once per path and process;
// the answer is kept in a process-wide cache under its own leaf lock, which
// is never held while FFmpeg runs. Never fails.
std::string probe_aac_encoder(const std::filesystem::path& ffmpeg);

// Called with the analysis samples as soon as they are complete, on the
// calling thread, while the listening copy is still being encoded.
using SamplesReady = std::function<void(std::span<const float> samples)>;

// The key's listening copy (AAC 256 kb/s, 44.1 kHz stereo, fragmented MP4
// with 2 s fragments) and its fragment index in `cache`, the loudness, and
// the analysis samples of `input`. Two FFmpeg runs at once: one encodes the
// listening copy, the other measures loudness and writes the samples, which
// go to `samples_ready` while the encode goes on. Both files are written under
// temporary names and renamed into place only after both runs succeeded and
// the index was built, so a failure leaves no partial file and earlier files
// of the key untouched. Errors: "not an asset key: {}", "starting ffmpeg
// ({})" with the system's error as cause, "ffmpeg exited {}: {}" (the exit
// code or "signal N", then the last four lines of that run's error output
// joined with " | "; the measuring run's failure wins), "no audio decoded",
// the fragment-index errors, or the system's error for the folder, the reads
// and the writes. Children started in `children` end when that group is
// stopped; the run then fails with "ffmpeg exited signal 9: ...". The calling
// thread drains the measuring run; a short-lived thread drains the encode.
base::Result<MediaResult> process_media(const std::filesystem::path& ffmpeg, const std::filesystem::path& input,
                                        const CachePaths& cache, std::string_view key,
                                        base::ChildGroup* children = nullptr,
                                        const SamplesReady& samples_ready = {});

// The analysis samples of the first audio stream of any file FFmpeg reads;
// writes no file. Errors as process_media's, with only the last line of the
// error output in "ffmpeg exited {}: {}".
base::Result<std::vector<float>> decode_to_mono(const std::filesystem::path& ffmpeg,
                                                const std::filesystem::path& input,
                                                base::ChildGroup* children = nullptr);

// Called with each piece of decoded samples in order, on the thread that
// decodes.
using SamplePieces = std::function<void(std::span<const float> samples)>;

// decode_to_mono with the samples handed to `take` as FFmpeg delivers them,
// none kept here; the number of samples. Errors as decode_to_mono's; pieces
// already taken stand even when the run fails afterwards.
base::Result<std::uint64_t> decode_to_mono_pieces(const std::filesystem::path& ffmpeg,
                                                  const std::filesystem::path& input, const SamplePieces& take,
                                                  base::ChildGroup* children = nullptr);

// decode_to_mono_pieces with this FFmpeg, each run in `children`, as the
// comparison takes it. `children` outlives the decoder.
DecodeListeningCopy listening_copy_decoder(std::filesystem::path ffmpeg, base::ChildGroup& children);

// The arguments of the listening-copy output: no video, no metadata, 44100 Hz
// stereo, `encoder` at `bitrate`, fragmented MP4 to `output`.
std::vector<std::string> encode_args(std::string_view encoder, std::string_view bitrate,
                                     const std::filesystem::path& output);
// The argument lists of process_media's two runs (without argv[0]): the
// listening copy of the first audio stream, then the loudness meter with the
// analysis samples on standard output.
std::vector<std::string> listening_copy_args(const std::filesystem::path& input, const std::filesystem::path& tmp,
                                             std::string_view encoder);
std::vector<std::string> measure_args(const std::filesystem::path& input);
// The whole argument list of decode_to_mono's run (without argv[0]).
std::vector<std::string> decode_to_mono_args(const std::filesystem::path& input);

// Values of the last "Summary:" block of FFmpeg's loudness meter. Never fails.
Loudness parse_loudness(std::string_view text);
// Sample rate and channels of the first audio stream line. Never fails.
StreamInfo parse_stream_info(std::string_view text);

// The fragment index of a whole fragmented MP4 file. Errors: "not a
// fragmented MP4", "moof without tfdt", "moof without trun", "no fragments",
// "truncated {type} box".
base::Result<FragmentIndex> index_fragmented_mp4(std::span<const std::uint8_t> bytes);
// Compact JSON: {"mime":...,"size":...,"init":...,"duration":...,"frags":[[start,offset],...]}.
std::string fragment_index_json(const FragmentIndex& index);

}  // namespace vantry_core
