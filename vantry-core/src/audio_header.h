#pragma once
// The audio header rules: which container a file's first bytes announce,
// and whether an uncompressed file's audio data has been written completely.
// They read the file system only, keep no state and may be called from any
// thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"

namespace vantry_core {

// The audio container recognised from a file's first bytes. Rf64 covers
// "RF64" and "BW64"; Aiff covers "AIFF" and "AIFC".
enum class AudioContainer { Wav, Rf64, Aiff, Flac, Mp3, Mp4 };

// The most bytes read_head returns.
inline constexpr size_t kHeadBytes = 64;

// The file's first bytes: up to kHeadBytes, fewer when the file is shorter.
// Fails when the file cannot be opened or read, or is not a regular file
// (a FIFO never blocks the caller).
base::Result<std::vector<uint8_t>> read_head(const std::filesystem::path& path);

// The container that a file's first bytes announce, or none.
std::optional<AudioContainer> sniff_audio_header(std::span<const uint8_t> head);

// Whether the audio data of an uncompressed file lies wholly in the file of
// `size` bytes (the size the caller saw; a file that is shorter by now is
// judged by its real size). WAV and AIFF walk at most 64 chunk headers to the
// data chunk; RF64 reads its "ds64" sizes. Flac, Mp3 and Mp4 are always
// complete and are not read. A lying or truncated header gives false, never a
// read outside the file. Fails when the file cannot be opened or a WAV/AIFF
// chunk header cannot be read; callers treat that as incomplete.
base::Result<bool> audio_data_complete(const std::filesystem::path& path,
                                       AudioContainer container, uint64_t size);

}  // namespace vantry_core
