#pragma once
// Bytes of small audio files for the tests that scan, sniff and process
// exports: a PCM WAV of any format, and the openings of FLAC and MP4 audio.

#include <cstdint>
#include <string>

namespace vantry_test {

inline void put_le16(std::string& out, uint16_t v) {
  for (int i = 0; i < 2; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}
inline void put_le32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

struct WavFormat {
  uint32_t rate = 44100;
  uint16_t channels = 2;
  uint16_t bits = 16;
};

// A PCM WAV file with `payload` bytes of audio. A data length of 0 in the
// header is what an exporter leaves while it is still writing.
inline std::string wav_bytes(const std::string& payload, bool header_complete = true, WavFormat format = {}) {
  const auto block = static_cast<uint16_t>(format.channels * format.bits / 8);
  std::string out = "RIFF";
  put_le32(out, static_cast<uint32_t>(header_complete ? 36 + payload.size() : 0));
  out += "WAVEfmt ";
  put_le32(out, 16);
  put_le16(out, 1);  // PCM
  put_le16(out, format.channels);
  put_le32(out, format.rate);
  put_le32(out, format.rate * block);
  put_le16(out, block);
  put_le16(out, format.bits);
  out += "data";
  put_le32(out, static_cast<uint32_t>(header_complete ? payload.size() : 0));
  out += payload;
  return out;
}

// A FLAC header followed by `payload`: enough for the sniffing.
inline std::string flac_bytes(const std::string& payload) { return "fLaC" + payload; }

// An MP4 audio file's ftyp box followed by `payload`.
inline std::string m4a_bytes(const std::string& payload) {
  return std::string("\x00\x00\x00\x18", 4) + "ftypM4A " + std::string(4, '\0') + "M4A mp42" + payload;
}

}  // namespace vantry_test
