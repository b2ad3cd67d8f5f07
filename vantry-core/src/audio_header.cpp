#include "audio_header.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "base/files.h"

namespace vantry_core {
namespace {

namespace fs = std::filesystem;

uint32_t le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint32_t be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}
uint64_t le64(const uint8_t* p) { return uint64_t(le32(p)) | uint64_t(le32(p + 4)) << 32; }

bool tag_at(std::span<const uint8_t> bytes, size_t offset, std::string_view tag) {
  return bytes.size() >= offset + tag.size() && std::memcmp(bytes.data() + offset, tag.data(), tag.size()) == 0;
}

// The RIFF (little-endian) or FORM (big-endian) walk to the audio chunk. The
// container size and every chunk length come from the file, so each is
// checked against the size before anything after it is read.
base::Result<bool> chunked_data_complete(const base::RegularFile& file, uint64_t size, bool big_endian, std::string_view audio_id) {
  const auto number = [big_endian](const uint8_t* p) { return big_endian ? be32(p) : le32(p); };
  uint8_t field[8];
  VANTRY_CHECK(file.read_exact_at(field, 4, 4));
  const uint32_t container = number(field);
  if (container == 0 || (!big_endian && container == 0xFFFFFFFF) || size < uint64_t(container) + 8) return false;
  uint64_t offset = 12;
  for (int chunk = 0; chunk < 64; ++chunk) {
    if (size < offset + 8) return false;
    VANTRY_CHECK(file.read_exact_at(field, 8, offset));
    const uint32_t length = number(field + 4);
    if (std::memcmp(field, audio_id.data(), 4) == 0)
      return length != 0 && length != 0xFFFFFFFF && size >= offset + 8 + length;
    offset += 8 + uint64_t(length) + (length % 2);
  }
  return false;
}

}  // namespace

base::Result<std::vector<uint8_t>> read_head(const fs::path& path) {
  const base::RegularFile file = VANTRY_TRY(base::RegularFile::open(path));
  std::vector<uint8_t> head(kHeadBytes);
  const size_t got = VANTRY_TRY(file.read_at(head.data(), head.size(), 0));
  head.resize(got);
  return head;
}

std::optional<AudioContainer> sniff_audio_header(std::span<const uint8_t> head) {
  const size_t n = head.size();
  if (n < 3) return std::nullopt;
  if (n > 3) {
    if (n >= 12 && tag_at(head, 0, "RIFF") && tag_at(head, 8, "WAVE")) return AudioContainer::Wav;
    if (n >= 12 && (tag_at(head, 0, "RF64") || tag_at(head, 0, "BW64")) && tag_at(head, 8, "WAVE"))
      return AudioContainer::Rf64;
    if (n >= 12 && tag_at(head, 0, "FORM") && (tag_at(head, 8, "AIFF") || tag_at(head, 8, "AIFC")))
      return AudioContainer::Aiff;
    if (tag_at(head, 0, "fLaC")) return AudioContainer::Flac;
  }
  if (tag_at(head, 0, "ID3")) return AudioContainer::Mp3;
  if (n >= 8 && tag_at(head, 4, "ftyp")) {
    // Brand slots: the major brand at 8, then the compatible brands from 16
    // (12 holds the minor version), as far as both the box and the bytes go.
    const size_t limit = std::min<size_t>(be32(head.data()), n);
    std::vector<size_t> slots;
    for (size_t offset = 8; offset + 4 <= limit; offset = (offset == 8 ? 16 : offset + 4)) slots.push_back(offset);
    for (std::string_view brand : {"M4A ", "M4B ", "M4P "})
      for (size_t slot : slots)
        if (tag_at(head, slot, brand)) return AudioContainer::Mp4;
    for (std::string_view brand : {"isom", "iso2", "mp41", "mp42", "dash"})
      for (size_t slot : slots)
        if (tag_at(head, slot, brand)) return AudioContainer::Mp4;
    return std::nullopt;
  }
  // An MPEG audio frame header: sync, then version, layer, bit-rate and
  // sampling-rate fields that are not reserved.
  if (head[0] == 0xFF && head[1] >= 0xE0 && ((head[1] >> 3) & 3) != 1 && ((head[1] >> 1) & 3) != 0 &&
      (head[2] >> 4) != 0xF && ((head[2] >> 2) & 3) != 3)
    return AudioContainer::Mp3;
  return std::nullopt;
}

base::Result<bool> audio_data_complete(const fs::path& path, AudioContainer container, uint64_t size) {
  if (container == AudioContainer::Flac || container == AudioContainer::Mp3 || container == AudioContainer::Mp4)
    return true;
  const base::RegularFile file = VANTRY_TRY(base::RegularFile::open(path));
  // A file that shrank since the caller saw it is judged by what is there.
  const uint64_t s = std::min(size, file.size());
  switch (container) {
    case AudioContainer::Wav: return chunked_data_complete(file, s, /*big_endian=*/false, "data");
    case AudioContainer::Aiff: return chunked_data_complete(file, s, /*big_endian=*/true, "SSND");
    case AudioContainer::Rf64: {
      std::array<uint8_t, 36> head{};
      if (s < head.size()) return false;
      const size_t got = VANTRY_TRY(file.read_at(head.data(), head.size(), 0));
      if (got < head.size() || !tag_at(head, 12, "ds64")) return false;
      const uint64_t riff_size = le64(head.data() + 20);
      const uint64_t data_size = le64(head.data() + 28);
      return riff_size != 0 && riff_size <= s - 8 && s >= data_size;
    }
    default: return true;
  }
}

}  // namespace vantry_core
