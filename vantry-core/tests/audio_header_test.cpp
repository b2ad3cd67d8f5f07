/*
 * Exercises the audio header checks in three steps: reading the first bytes of a file, naming the
 * container from them, and deciding whether the audio data is fully written. Small builders
 * assemble byte strings whose declared sizes can disagree with what follows, and table-driven
 * tests run them through the sniffer or, via a temporary file, through the completeness check.
 * That check takes the size the caller last saw, so some cases pass a size that no longer matches
 * the file. The last test repeats the sequence on real output from ffmpeg, which must be installed
 * for it to pass.
 */
#include "audio_header.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace vantry_core {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

using namespace std::string_literals;
using vantry_test::TempDir;
using vantry_test::write_file;

// A file that can't be opened yields an empty vector, just as an empty file does.
Bytes read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}


// Byte strings from literals, embedded NULs included.
template <size_t N>
Bytes bytes(const char (&text)[N]) {
  // N counts the terminating NUL that the compiler appends, so it is dropped: "ID3" has N = 4 and
  // gives 3 bytes.
  return Bytes(text, text + N - 1);
}

// Lowest byte first whatever the host's byte order: 28 becomes 1C 00 00 00.
void put_le32(Bytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// Highest byte first, as FORM sizes and MP4 box sizes need: 28 becomes 00 00 00 1C.
void put_be32(Bytes& out, uint32_t v) {
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put_le64(Bytes& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// Writes no length, padding or terminator, so a tag that isn't four characters long shifts all the
// fields after it.
void put_tag(Bytes& out, std::string_view tag) { out.insert(out.end(), tag.begin(), tag.end()); }

// ---- head and containers ----

TEST(AudioHeaderHead, ReadsAtMost64Bytes) {
  TempDir dir;
  Bytes big(100);
  // Each byte holds its own index, so the expected head is the values 0 to 63 and a read from the
  // wrong offset would show.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i);
  write_file(dir / "big.wav", big);
  write_file(dir / "small.wav", Bytes(10, 7));
  write_file(dir / "empty.wav", Bytes{});
  EXPECT_EQ(*read_head(dir / "big.wav"), Bytes(big.begin(), big.begin() + 64));
  EXPECT_EQ(*read_head(dir / "small.wav"), Bytes(10, 7));
  // An empty file is a successful read of no bytes, unlike the missing file and the folder below,
  // which give no value.
  EXPECT_EQ(*read_head(dir / "empty.wav"), Bytes{});
  EXPECT_FALSE(read_head(dir / "missing.wav"));
  EXPECT_FALSE(read_head(dir.path())) << "a folder is not a file";
  // A FIFO that took a file's name must not block the scan.
  ASSERT_EQ(::mkfifo((dir / "pipe.wav").c_str(), 0644), 0);
  // Opening a FIFO for reading normally waits for a writer, and none ever comes here, so a
  // regression would hang the test instead of failing it.
  EXPECT_FALSE(read_head(dir / "pipe.wav"));
  EXPECT_FALSE(audio_data_complete(dir / "pipe.wav", AudioContainer::Wav, 100));
}

// The first entry lands at byte 8 as the major brand, the second at byte 12 as the minor version,
// and the compatible brands start at byte 16. box_size is written as given, not computed, so a
// case can place a brand past the declared end of the box.
Bytes ftyp(uint32_t box_size, std::vector<std::string> brands_from_8) {
  Bytes out;
  put_be32(out, box_size);
  put_tag(out, "ftyp");
  for (const std::string& brand : brands_from_8) put_tag(out, brand);
  return out;
}

TEST(AudioHeaderSniff, RecognisesContainersFromTheirFirstBytes) {
  using C = AudioContainer;
  struct Case {
    const char* what;
    Bytes head;
    // Empty when the head must not be taken for any known container.
    std::optional<C> expected;
  };
  // The rejected MPEG heads each spoil one field of a valid frame header. In the second byte, 0xEB
  // sets the version bits to 01, 0xF9 sets the layer bits to 00 and 0xDB clears a sync bit; in the
  // third, 0xF0 gives bit-rate index 15 and 0x9C gives sampling-rate index 3. For the ftyp cases,
  // a box size of 16 ends just before the first compatible brand, so an "M4A " placed there must
  // not count.
  const std::vector<Case> cases = {
      {"wav", bytes("RIFF\x24\0\0\0WAVEfmt "), C::Wav},
      {"wav, just 12 bytes", bytes("RIFF\0\0\0\0WAVE"), C::Wav},
      {"riff cut before WAVE", bytes("RIFF\0\0\0\0WAV"), std::nullopt},
      {"riff of another kind", bytes("RIFF\0\0\0\0AVI LIST"), std::nullopt},
      {"rf64", bytes("RF64\xff\xff\xff\xffWAVEds64"), C::Rf64},
      {"bw64", bytes("BW64\xff\xff\xff\xffWAVEds64"), C::Rf64},
      {"aiff", bytes("FORM\0\0\0\0AIFFCOMM"), C::Aiff},
      {"aifc", bytes("FORM\0\0\0\0AIFCFVER"), C::Aiff},
      {"form of another kind", bytes("FORM\0\0\0\0ILBM"), std::nullopt},
      {"flac", bytes("fLaC\0\0\0\x22"), C::Flac},
      {"flac, 4 bytes", bytes("fLaC"), C::Flac},
      {"id3", bytes("ID3\x04\0\0\0\0\0\x23"), C::Mp3},
      {"id3, 3 bytes", bytes("ID3"), C::Mp3},
      {"mpeg frame", Bytes{0xFF, 0xFB, 0x40, 0xC0}, C::Mp3},
      {"mpeg frame, 3 bytes", Bytes{0xFF, 0xFB, 0x90}, C::Mp3},
      {"mpeg 2.5 layer 3", Bytes{0xFF, 0xE3, 0x18, 0xC4}, C::Mp3},
      {"reserved version", Bytes{0xFF, 0xEB, 0x90, 0x00}, std::nullopt},
      {"reserved layer", Bytes{0xFF, 0xF9, 0x90, 0x00}, std::nullopt},
      {"bit-rate index 15", Bytes{0xFF, 0xFB, 0xF0, 0x00}, std::nullopt},
      {"reserved sampling rate", Bytes{0xFF, 0xFB, 0x9C, 0x00}, std::nullopt},
      {"no frame sync", Bytes{0xFF, 0xDB, 0x90, 0x00}, std::nullopt},
      {"two bytes", bytes("ID"), std::nullopt},
      {"nothing", Bytes{}, std::nullopt},
      {"m4a major brand", ftyp(28, {"M4A ", "\0\0\2\0"s, "M4A ", "isom", "iso2"}), C::Mp4},
      {"m4b", ftyp(16, {"M4B ", "\0\0\0\0"s}), C::Mp4},
      {"isom among compatible brands", ftyp(24, {"qt  ", "\0\0\0\0"s, "qt  ", "isom"}), C::Mp4},
      {"dash major brand", ftyp(16, {"dash", "\0\0\0\0"s}), C::Mp4},
      {"quicktime only", ftyp(20, {"qt  ", "\0\0\0\0"s, "qt  "}), std::nullopt},
      {"brand only as minor version", ftyp(16, {"qt  ", "M4A "}), std::nullopt},
      {"brand beyond the box size", ftyp(16, {"qt  ", "\0\0\0\0"s, "M4A "}), std::nullopt},
      {"box without a brand slot", ftyp(8, {"M4A "}), std::nullopt},
      {"fewer than 12 bytes in hand", bytes("\0\0\0\x1c" "ftypM4A"), std::nullopt},
      {"ftyp is final even before a frame test", ftyp(8, {}), std::nullopt},
      {"plain text", bytes("hello world, not audio"), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(sniff_audio_header(c.head), c.expected) << c.what;
}

// A RIFF or FORM file: the container size (or the real one when absent),
// then chunks with their declared lengths and as many payload bytes as given.
struct Chunk {
  std::string id;
  // Goes into the chunk header unchecked; a value larger than payload imitates a chunk that is
  // still being written.
  uint32_t length;
  size_t payload;  // bytes actually written (the declared length plus padding for a finished chunk)
};

Bytes chunked(bool big_endian, std::string_view magic, std::string_view form, std::optional<uint32_t> size,
              const std::vector<Chunk>& chunks) {
  // RIFF stores its numbers little-endian and FORM big-endian; the container size and the chunk
  // lengths share the one order.
  auto put = [&](Bytes& out, uint32_t v) { big_endian ? put_be32(out, v) : put_le32(out, v); };
  Bytes body;
  for (const Chunk& c : chunks) {
    put_tag(body, c.id);
    put(body, c.length);
    // No pad byte is added here, so a case with an odd length includes it in payload, as LIST does
    // with length 3 and payload 4.
    body.insert(body.end(), c.payload, 0x11);
  }
  Bytes out;
  put_tag(out, magic);
  // The container size counts the form tag and the chunks, but not the magic or the size field
  // itself. A 16-byte fmt and an 8-byte data chunk make a body of 24 + 16 = 40, a size of 44 and a
  // file of 52 bytes.
  put(out, size.value_or(static_cast<uint32_t>(body.size() + 4)));
  put_tag(out, form);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Bytes wav(std::optional<uint32_t> size, const std::vector<Chunk>& chunks) {
  return chunked(false, "RIFF", "WAVE", size, chunks);
}
Bytes aiff(std::optional<uint32_t> size, const std::vector<Chunk>& chunks) {
  return chunked(true, "FORM", "AIFF", size, chunks);
}

// riff_size and data_size are stored as given, while total alone sets the real length of the
// result.
Bytes rf64(std::string_view magic, uint64_t riff_size, uint64_t data_size, size_t total, bool with_ds64 = true) {
  Bytes out;
  put_tag(out, magic);
  // The 32-bit size is filled with ones because the real sizes are 64-bit and live in the ds64
  // chunk.
  put_le32(out, 0xFFFFFFFF);
  put_tag(out, "WAVE");
  // The layout stays the same without ds64, so the tag is the one thing that differs in that case.
  put_tag(out, with_ds64 ? "ds64" : "JUNK");
  put_le32(out, 28);
  put_le64(out, riff_size);
  put_le64(out, data_size);
  // The fields above take 36 bytes, so a total of 35 loses the last byte of the data size even
  // though a RIFF size of 27 + 8 fits that file exactly.
  out.resize(total, 0x22);  // pads, or cuts the header short
  return out;
}

TEST(AudioHeaderComplete, ChunkWalksAndSizesFromTheHeader) {
  using C = AudioContainer;
  const Chunk fmt{"fmt ", 16, 16};
  std::vector<Chunk> many;
  for (int i = 0; i < 63; ++i) many.push_back({"junk", 2, 2});
  // Copied before the data chunk is added, so both lists end in data: it is the 64th chunk in many
  // and the 65th in too_many. The pair pins the limit of the chunk walk from both sides.
  std::vector<Chunk> too_many = many;
  too_many.push_back({"junk", 2, 2});
  many.push_back({"data", 4, 4});
  too_many.push_back({"data", 4, 4});

  struct Case {
    const char* what;
    C container;
    Bytes file;
    bool complete;
    std::optional<uint64_t> size = std::nullopt;  // size given by the caller; default the file's
  };
  // Several sizes are picked to sit on an edge. An RF64 size of 92 plus the 8 bytes before it
  // fills the 100-byte file, and 93 is one too many. The size near 2^64 is 2^64 - 4, which would
  // wrap to 4 if 8 were added carelessly. The junk chunk of length 0xFFFFFFF0 lies in a container
  // whose size does fit, so the walk itself has to reject it; a 32-bit position would wrap from 44
  // back to 28.
  const std::vector<Case> cases = {
      {"wav", C::Wav, wav({}, {fmt, {"data", 8, 8}}), true},
      {"wav with LIST before data", C::Wav, wav({}, {fmt, {"LIST", 26, 26}, {"data", 8, 8}}), true},
      {"wav with odd chunk padded", C::Wav, wav({}, {fmt, {"LIST", 3, 4}, {"data", 8, 8}}), true},
      {"wav with odd data length", C::Wav, wav({}, {fmt, {"data", 7, 7}}), true},
      {"data not yet written", C::Wav, wav(4 + 24 + 8 + 1000, {fmt, {"data", 1000, 100}}), false},
      {"data length 0", C::Wav, wav({}, {fmt, {"data", 0, 0}}), false},
      {"data length 0xFFFFFFFF", C::Wav, wav({}, {fmt, {"data", 0xFFFFFFFF, 8}}), false},
      {"riff size beyond the file", C::Wav, wav(1000, {fmt, {"data", 8, 8}}), false},
      {"riff size 0", C::Wav, wav(0, {fmt, {"data", 8, 8}}), false},
      {"riff size 0xFFFFFFFF", C::Wav, wav(0xFFFFFFFF, {fmt, {"data", 8, 8}}), false},
      {"truncated inside LIST", C::Wav, wav(100, {fmt, {"LIST", 60, 10}}), false},
      {"chunk length pointing past the file", C::Wav, wav(60, {fmt, {"junk", 0xFFFFFFF0, 24}}), false},
      {"63 chunks then data", C::Wav, wav({}, many), true},
      {"64 chunks before data", C::Wav, wav({}, too_many), false},
      {"no chunk at all", C::Wav, wav({}, {}), false},
      {"file grew after the caller looked", C::Wav, wav({}, {fmt, {"data", 8, 8}}), false, 40},
      {"aiff", C::Aiff, aiff({}, {{"COMM", 18, 18}, {"SSND", 20, 20}}), true},
      {"aifc", C::Aiff, chunked(true, "FORM", "AIFC", {}, {{"FVER", 4, 4}, {"COMM", 24, 24}, {"SSND", 9, 10}}),
       true},
      {"ssnd not yet written", C::Aiff, aiff(4 + 26 + 8 + 500, {{"COMM", 18, 18}, {"SSND", 500, 20}}), false},
      {"ssnd length 0", C::Aiff, aiff({}, {{"COMM", 18, 18}, {"SSND", 0, 0}}), false},
      {"form size 0", C::Aiff, aiff(0, {{"COMM", 18, 18}, {"SSND", 20, 20}}), false},
      {"form size beyond the file", C::Aiff, aiff(5000, {{"COMM", 18, 18}, {"SSND", 20, 20}}), false},
      {"rf64", C::Rf64, rf64("RF64", 92, 48, 100), true},
      {"bw64", C::Rf64, rf64("BW64", 92, 48, 100), true},
      {"rf64 riff size 0", C::Rf64, rf64("RF64", 0, 48, 100), false},
      {"rf64 riff size beyond the file", C::Rf64, rf64("RF64", 93, 48, 100), false},
      {"rf64 riff size near 2^64", C::Rf64, rf64("RF64", ~uint64_t{0} - 3, 48, 100), false},
      {"rf64 data size beyond the file", C::Rf64, rf64("RF64", 92, 101, 100), false},
      {"rf64 without ds64", C::Rf64, rf64("RF64", 92, 48, 100, false), false},
      {"rf64 shorter than its ds64 sizes", C::Rf64, rf64("RF64", 27, 0, 35), false},
      {"flac is not read", C::Flac, bytes("garbage"), true},
      {"mp3 is not read", C::Mp3, bytes("garbage"), true},
      {"mp4 is not read", C::Mp4, bytes("garbage"), true},
  };
  TempDir dir;
  for (const Case& c : cases) {
    // One path serves all the cases, so write_file has to replace what the previous case left.
    const fs::path path = dir / "file";
    write_file(path, c.file);
    const auto complete = audio_data_complete(path, c.container, c.size.value_or(c.file.size()));
    // Even a malformed file must give an answer of false rather than an error, and the value has
    // to exist before it is dereferenced below.
    ASSERT_TRUE(complete.has_value()) << c.what << ": " << complete.error().display();
    EXPECT_EQ(*complete, c.complete) << c.what;
  }
}

TEST(AudioHeaderComplete, SizesAreCheckedAgainstTheRealFile) {
  TempDir dir;
  // The caller's size claims the data is all there; the file was cut since.
  Bytes file = wav({}, {{"fmt ", 16, 16}, {"data", 1000, 1000}});
  // Taken before the cut: the header and the caller both speak of 1044 bytes while the disk holds
  // 200.
  const uint64_t claimed = file.size();
  file.resize(200);
  write_file(dir / "cut.wav", file);
  EXPECT_EQ(audio_data_complete(dir / "cut.wav", AudioContainer::Wav, claimed), false);
  Bytes rf = rf64("RF64", 92, 48, 100);
  // Fifty bytes keep the 36-byte header whole, so the ds64 sizes are readable and agree with the
  // claimed 100; the real length alone gives the cut away.
  write_file(dir / "cut.rf64", Bytes(rf.begin(), rf.begin() + 50));
  EXPECT_EQ(audio_data_complete(dir / "cut.rf64", AudioContainer::Rf64, 100), false);

  // Too short to hold the container size: a read error, which callers treat as incomplete.
  write_file(dir / "tiny.wav", bytes("RIFF\x10"));
  // Five bytes hold the tag and just one of the four size bytes.
  EXPECT_FALSE(audio_data_complete(dir / "tiny.wav", AudioContainer::Wav, 5).has_value());
  EXPECT_FALSE(audio_data_complete(dir / "missing.wav", AudioContainer::Aiff, 100).has_value());
}

TEST(AudioHeaderComplete, FilesWrittenByFfmpeg) {
  TempDir dir;
  struct Made {
    std::string name;
    // Output options, placed in the command just before the output path.
    std::string args;
    AudioContainer container;
    // Selects the files for the truncation check; for the compressed containers the answer is true
    // without a look at the contents, so cutting them would prove nothing.
    bool uncompressed;
  };
  const std::vector<Made> made = {
      {"a.wav", "", AudioContainer::Wav, true},
      {"b.wav", "-rf64 always", AudioContainer::Rf64, true},
      {"c.aiff", "", AudioContainer::Aiff, true},
      {"d.aif", "-c:a pcm_f32be", AudioContainer::Aiff, true},
      {"e.flac", "", AudioContainer::Flac, false},
      {"f.mp3", "", AudioContainer::Mp3, false},
      {"g.mp3", "-id3v2_version 0", AudioContainer::Mp3, false},
      {"h.m4a", "", AudioContainer::Mp4, false},
  };
  for (const Made& m : made) {
    const fs::path path = dir / m.name;
    const std::string command = "ffmpeg -nostdin -v error -f lavfi -i sine=frequency=440:duration=0.5 -ac 2 " +
                                m.args + " -y '" + path.string() + "'";
    // A missing ffmpeg, or one lacking an encoder used here, fails the test at this point instead
    // of skipping it.
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    const auto head = read_head(path);
    ASSERT_TRUE(head.has_value());
    EXPECT_EQ(sniff_audio_header(*head), m.container) << m.name;
    EXPECT_EQ(audio_data_complete(path, m.container, fs::file_size(path)), true) << m.name;
    if (!m.uncompressed) continue;
    // The same file while it is still being written: its audio data is cut short.
    Bytes cut = read_file(path);
    // The sizes near the start still describe the full file, so they now point past its end. The
    // cut file's own length is passed below, which means the header must reveal the loss.
    cut.resize(cut.size() * 2 / 3);
    write_file(dir / ("cut-" + m.name), cut);
    EXPECT_EQ(audio_data_complete(dir / ("cut-" + m.name), m.container, cut.size()), false) << m.name;
  }
  // RF64 written to a pipe has no sizes in its ds64 chunk yet.
  const fs::path streamed = dir / "streamed.wav";
  // ffmpeg can't seek back on a pipe to fill in the sizes once the length is known, and the shell
  // redirect saves the stream exactly as it was sent.
  const std::string command = "ffmpeg -nostdin -v error -f lavfi -i sine=duration=0.5 -f wav -rf64 always pipe: > '" +
                              streamed.string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
  // The container is still recognised from its head; the completeness check is what holds such a
  // file back.
  EXPECT_EQ(sniff_audio_header(*read_head(streamed)), AudioContainer::Rf64);
  EXPECT_EQ(audio_data_complete(streamed, AudioContainer::Rf64, fs::file_size(streamed)), false);
}

}  // namespace
}  // namespace vantry_core
