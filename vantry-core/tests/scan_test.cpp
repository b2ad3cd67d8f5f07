/*
 * Exercises folder scanning against real files: which names count as audio or temporary, what a
 * folder walk reports, which container a file's first bytes announce, whether its audio data has
 * been fully written, and how the subfolder tree is counted and capped. Small helpers write exact
 * bytes and modification times into temporary folders, and the builder functions assemble
 * container files whose declared sizes can differ from the bytes really present. Tables of
 * labelled cases then run through one loop each, so a failure names its case. The code relies on
 * POSIX calls for times and FIFOs, and one test needs the ffmpeg command to be installed.
 */
#include "scan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "asset_key.h"
#include "support/temp_dir.h"
#include "platform.h"

namespace vantry_core {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
using namespace std::string_literals;

using vantry_test::TempDir;

// ASSERT_TRUE returns only from this helper, so a failed write marks the test as failed but the
// caller carries on. Fatal gtest assertions also require the helper to return void.
void write_file(const fs::path& path, const Bytes& bytes) {
  fs::create_directories(path.parent_path());
  // Truncation matters where a test reuses one path: a shorter new file must not keep the tail of
  // the longer one before it.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << path;
}

void write_text(const fs::path& path, std::string_view text) { write_file(path, Bytes(text.begin(), text.end())); }

Bytes read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The nanosecond part lets tests check how sub-second times become milliseconds. Seconds may be
// negative for a time before 1970.
void set_mtime(const fs::path& path, int64_t seconds, long nanos) {
  // utimensat takes the access time first and the modification time second; both get the same
  // value.
  const timespec times[2] = {{seconds, nanos}, {seconds, nanos}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Byte strings from literals, embedded NULs included.
template <size_t N>
Bytes bytes(const char (&text)[N]) {
  // N counts the literal's closing NUL, so one is taken off: "fLaC" has N = 5 and gives 4 bytes.
  // Building from the array rather than a C string is what keeps the embedded NULs.
  return Bytes(text, text + N - 1);
}

// Lowest byte first, as RIFF stores its numbers: 1000 (0x3E8) becomes E8 03 00 00.
void put_le32(Bytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// Highest byte first, as FORM files and MP4 boxes store their numbers: 1000 becomes 00 00 03 E8.
void put_be32(Bytes& out, uint32_t v) {
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put_le64(Bytes& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put_tag(Bytes& out, std::string_view tag) { out.insert(out.end(), tag.begin(), tag.end()); }

std::vector<std::string> relative_paths(const std::vector<FoundFile>& files) {
  std::vector<std::string> out;
  for (const FoundFile& f : files) out.push_back(f.relative_path);
  return out;
}

// For walks that are expected to succeed. An error is recorded with its text, but the check is not
// fatal and an empty list comes back, so a test that expects files then fails on its own checks as
// well.
std::vector<FoundFile> walk_ok(const fs::path& folder, bool subfolders, const std::vector<std::string>& excludes,
                               const WalkOptions& options = {}) {
  auto files = walk_folder(folder, subfolders, excludes, options);
  EXPECT_TRUE(files.has_value()) << (files ? "" : files.error().text);
  return files ? *files : std::vector<FoundFile>{};
}

// ---- names ----

TEST(ScanNames, AudioExtensionsIgnoreAsciiCase) {
  // The last extension decides, whatever dots come before it in the name or in a folder, and a
  // relative path is accepted as well as a bare name.
  for (const char* name : {"Mix.WAV", "mix.Aif", "take.M4A", "a.wave", "a.aiff", "a.AIFC", "a.flac", "a.mp3",
                           "dir.x/a.wav", "v1.2.final.wav"})
    EXPECT_TRUE(is_audio_extension(name)) << name;
  // Rejected here are a bare "wav" without a dot, a path that ends in a slash, and names where the
  // audio extension is followed by another one or by an extra character.
  for (const char* name : {"mix.mp4", "mix.ogg", "mix", "mix.", "wav", "a.wav/", "a.wav.bak", "mix.wav2"})
    EXPECT_FALSE(is_audio_extension(name)) << name;
}

// A leading dot or a tilde at either end marks a name, and so does a temporary extension anywhere
// after the first dot-separated part: "mix.tmp.wav" is temporary but "tmp.wav" is not. The part
// has to match as a whole, so "tmpl" and "tmpx" pass.
TEST(ScanNames, TemporaryNames) {
  for (const char* name : {".DS_Store", ".", ".git", "~", "~$mix.wav", "mix.wav~", "mix.wav.part", "Mix.WAV.TMP",
                           "mix.tmp.wav", "a.temp", "a.partial", "a.crdownload", "a.download", "a.ICLOUD",
                           "render.tmp.d"})
    EXPECT_TRUE(is_temporary_name(name)) << name;
  for (const char* name : {"tmp.wav", "mix.tmpl.wav", "mix~1.wav", "$mix.wav", "a.tmpx", "part.wav"})
    EXPECT_FALSE(is_temporary_name(name)) << name;
}

TEST(ScanNames, ExcludeMatching) {
  struct Case {
    std::string rel;
    std::vector<std::string> excludes;
    bool excluded;
  };
  // Patterns are trimmed of blanks and trailing slashes before they are compared, so " Stems/ "
  // acts as "stems". A leading "./", even a repeated one, turns a pattern into a path counted from
  // the watch folder; without it the pattern is compared with single folder names at any depth.
  const std::vector<Case> cases = {
      // A name pattern matches any folder component, never the file's own name.
      {"stems/a.wav", {" Stems/ "}, true},
      {"Stems/Sub/b.wav", {" Stems/ "}, true},
      {"A/stems/c.wav", {" Stems/ "}, true},
      {"stemsx/a.wav", {" Stems/ "}, false},
      {"mix.wav", {"mix.wav"}, false},
      {"a/mix.wav", {"mix.wav"}, false},
      // A path pattern matches its subfolder and everything below it.
      {"old/bounces/x.wav", {"./Old/Bounces"}, true},
      {"Old/Bounces/deep/x.wav", {"././Old/Bounces/"}, true},
      {"old/bounces2/x.wav", {"./Old/Bounces"}, false},
      {"x/old/bounces/x.wav", {"./Old/Bounces"}, false},
      // Blank and slash-only texts are no patterns.
      {"a/x.wav", {"", "  ", "/", "\t/ "}, false},
      // Unicode lower case on both sides.
      {"ÄRCHIV/x.wav", {"ärchiv"}, true},
      {"Musik/Ärchiv/x.wav", {"./MUSIK/ÄRCHIV"}, true},
      // A backslash read from disk is part of a name, not a separator.
      {"a\\b/x.wav", {"a\\b"}, true},
      {"a\\b/x.wav", {"a"}, false},
      {"a\\b.wav", {"a"}, false},
      // The first of several patterns that matches decides.
      {"keep/b/x.wav", {"nothing", "./keep/b", "other"}, true},
      {"keep/b/x.wav", {"nothing", "other"}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_excluded(c.rel, c.excludes), c.excluded)
        << c.rel << " with " << ::testing::PrintToString(c.excludes);
  }
}

// ---- walk ----

class ScanWalk : public ::testing::Test {
 protected:
  // Must stay declared before root, whose initialiser uses it. The watch folder is one level below
  // the temporary folder so that tests can put link targets and other items beside it, outside the
  // walk.
  TempDir dir;
  fs::path root = dir / "watch";

  void SetUp() override { fs::create_directories(root); }
  // The placeholder check is set through a free function and not held by the fixture, so it would
  // stay in force for later tests. Clearing it here also covers a test that stops early at a fatal
  // assertion.
  void TearDown() override { platform::set_placeholder_check(nullptr); }
};

TEST_F(ScanWalk, LeavesOutTemporaryExcludedAndNonAudioEntries) {
  for (const char* rel : {"mix.wav", "Song/v1.aiff", "Song/Deep/v2.flac", "Stems/kick.wav", "A/stems/snare.wav",
                          "stemsx/ok.mp3", "Old/Bounces/x.wav", "Old/Bounces2/y.wav", ".git/objects/z.wav",
                          "render.tmp.d/r.wav", ".hidden.wav", "~$mix.wav", "mix.wav.part", "notes.txt",
                          "Song/cover.png", "mix.ogg", "stems.wav"})
    write_text(root / rel, "x");
  // "stems.wav" in the folder itself survives the first pattern because only folder names are
  // compared with it, and "Old/Bounces2" survives the second because a path pattern has to end at
  // a whole component.
  const std::vector<std::string> excludes = {" Stems/ ", "./Old/Bounces"};
  EXPECT_THAT(relative_paths(walk_ok(root, true, excludes)),
              UnorderedElementsAre("mix.wav", "Song/v1.aiff", "Song/Deep/v2.flac", "stemsx/ok.mp3",
                                   "Old/Bounces2/y.wav", "stems.wav"));
  // Without subfolders only the folder's direct files remain, and the same name rules still apply
  // to them.
  EXPECT_THAT(relative_paths(walk_ok(root, false, excludes)), UnorderedElementsAre("mix.wav", "stems.wav"));
}

TEST_F(ScanWalk, RecordsFileFacts) {
  write_text(root / "Album" / "Take 1.WAV", "hello");
  // 123'456'789 ns is cut to 123 ms, so the expected stamp is 1'700'000'000 * 1000 + 123.
  set_mtime(root / "Album" / "Take 1.WAV", 1'700'000'000, 123'456'789);
  write_text(root / "old.wav", "ab");
  set_mtime(root / "old.wav", -5, 0);
  std::vector<FoundFile> files = walk_ok(root, true, {});
  // The walk promises no order between entries, so the files are sorted before they are compared
  // by index; upper-case "Album" sorts before "old.wav".
  std::sort(files.begin(), files.end(), [](auto& a, auto& b) { return a.relative_path < b.relative_path; });
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0], (FoundFile{root / "Album" / "Take 1.WAV", "Album/Take 1.WAV", "Take 1.WAV", 5,
                                 1'700'000'000'123, false}));
  EXPECT_EQ(files[1].mtime, 0) << "a time before 1970 is stored as 0";
}

TEST_F(ScanWalk, NamesFromDiskAreKeptAsTheyAre) {
  const std::string odd = "back\\slash \xff\xfe name.wav";  // a backslash and bytes that are not UTF-8
  write_text(root / "Sub\\Folder" / odd, "x");
  // "folder" must not exclude anything here: the folder's single name is "Sub\Folder", and the
  // backslash does not split it. The full name in lower case, used at the end of the test, does
  // match.
  const std::vector<FoundFile> files = walk_ok(root, true, {"folder"});
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].relative_path, "Sub\\Folder/" + odd);
  EXPECT_EQ(files[0].name, odd);
  EXPECT_TRUE(fs::exists(files[0].path));
  EXPECT_THAT(walk_ok(root, true, {"sub\\folder"}), ::testing::IsEmpty());
}

// Links met during the walk are left out whether they lead to a file, a folder or nothing, while
// the folder handed to the walk may itself be a link. This keeps a file from being reported twice
// and the walk from leaving the folder through a link.
TEST_F(ScanWalk, SkipsLinksBelowTheFolderAndFollowsALinkedFolder) {
  const fs::path elsewhere = dir / "elsewhere";
  write_text(elsewhere / "linked.wav", "x");
  write_text(elsewhere / "inner" / "deep.wav", "x");
  write_text(root / "real.wav", "x");
  fs::create_symlink(elsewhere / "linked.wav", root / "file-link.wav");
  fs::create_symlink(elsewhere / "inner", root / "folder-link");
  fs::create_symlink(dir / "nowhere.wav", root / "dangling.wav");
  // A FIFO with an audio extension passes the name test, so only a check of the entry's type can
  // leave it out.
  ASSERT_EQ(::mkfifo((root / "pipe.wav").c_str(), 0644), 0);
  EXPECT_THAT(relative_paths(walk_ok(root, true, {})), ElementsAre("real.wav"));

  const fs::path linked_root = dir / "root-link";
  fs::create_symlink(elsewhere, linked_root);
  const std::vector<FoundFile> files = walk_ok(linked_root, true, {});
  EXPECT_THAT(relative_paths(files), UnorderedElementsAre("linked.wav", "inner/deep.wav"));
  // Paths keep the spelling the caller gave: they start with the link's own name, not with the
  // folder it points to.
  for (const FoundFile& f : files) EXPECT_EQ(f.path, linked_root / f.relative_path);
}

TEST_F(ScanWalk, VisitsDepthFirstInListingOrder) {
  for (const char* rel : {"a/1.wav", "a/b/2.wav", "a/b/c/3.wav", "d/4.wav", "5.wav"}) write_text(root / rel, "x");
  const std::vector<std::string> found = relative_paths(walk_ok(root, true, {}));
  ASSERT_EQ(found.size(), 5u);
  // Whatever the listing order, a folder's files come out together with its subtree.
  auto position = [&](std::string_view rel) { return std::find(found.begin(), found.end(), rel) - found.begin(); };
  // Three distinct positions that span exactly 2 must be neighbours, for example 1, 2 and 3, so
  // nothing from "d" or the top folder came in between. The next check does the same for "a/b" and
  // its subfolder "c".
  const auto [lo, hi] = std::minmax({position("a/1.wav"), position("a/b/2.wav"), position("a/b/c/3.wav")});
  EXPECT_EQ(hi - lo, 2);
  EXPECT_EQ(std::abs(position("a/b/2.wav") - position("a/b/c/3.wav")), 1);
}

// Callers can tell a folder that is gone from one that exists in the wrong form or can't be
// reached. Only the first gives not_found(); a file in the folder's place gives not_a_directory.
TEST_F(ScanWalk, FailsOnlyForTheFolderItself) {
  auto missing = walk_folder(dir / "gone", true, {});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().not_found());

  write_text(dir / "file.wav", "x");
  auto file = walk_folder(dir / "file.wav", true, {});
  ASSERT_FALSE(file);
  EXPECT_FALSE(file.error().not_found());
  EXPECT_EQ(file.error().code, std::errc::not_a_directory);
  EXPECT_EQ(file.error().text, "not a folder");

  // A path through a file is not "missing": the folder's state is unreadable.
  auto through_file = walk_folder(dir / "file.wav" / "sub", true, {});
  ASSERT_FALSE(through_file);
  EXPECT_FALSE(through_file.error().not_found());
}

TEST_F(ScanWalk, EntriesThatVanishMidWalkAreSkipped) {
  for (const char* rel : {"a.wav", "b.wav", "c.wav", "one/d.wav", "one/two/e.wav", "three/f.wav", "g.wav"})
    write_text(root / rel, "x");
  // The first file the walk meets removes everything else, files and folders
  // that the walk has already listed but not yet visited among them.
  fs::path first;
  WalkOptions options;
  // The placeholder callback runs in the middle of the walk, which makes it a convenient hook for
  // changing the disk under it. It acts on its first call only and reports every file as local.
  options.is_placeholder = [&](const fs::path& path) {
    if (first.empty()) {
      first = path;
      for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.is_regular_file() && entry.path() != path) fs::remove(entry.path());
      // The folder that holds the first file has to stay, or that file would vanish too. If the
      // first file is "one/d.wav", "three" is removed completely while "one" loses only its other
      // files.
      for (const char* folder : {"one", "three"})
        if (!path.string().starts_with((root / folder).string())) fs::remove_all(root / folder);
    }
    return false;
  };
  const std::vector<FoundFile> files = walk_ok(root, true, {}, options);
  ASSERT_EQ(files.size(), 1u);
  // The listing order decides which file comes first, so the test remembers the path it saw
  // instead of expecting a fixed name.
  EXPECT_EQ(files[0].path, first);
}

TEST_F(ScanWalk, PlaceholdersComeFromThePlatformCheckOrTheOption) {
  write_text(root / "cloud.wav", "x");
  write_text(root / "local.wav", "x");
  // Placeholders are not dropped from the walk's result; they come back with a flag, and this
  // collects the names of the flagged ones.
  auto placeholders = [](const std::vector<FoundFile>& files) {
    std::set<std::string> out;
    for (const FoundFile& f : files)
      if (f.placeholder) out.insert(f.relative_path);
    return out;
  };
  EXPECT_THAT(placeholders(walk_ok(root, true, {})), ::testing::IsEmpty()) << "Linux has no placeholders";

  platform::set_placeholder_check([](const fs::path& p) { return p.filename() == "cloud.wav"; });
  EXPECT_TRUE(platform::is_cloud_placeholder(root / "cloud.wav"));
  EXPECT_THAT(placeholders(walk_ok(root, true, {})), ElementsAre("cloud.wav"));

  WalkOptions options;
  // The platform check from above is still set and would flag cloud.wav. Getting only local.wav
  // shows that the option replaces that check and is not combined with it.
  options.is_placeholder = [](const fs::path& p) { return p.filename() == "local.wav"; };
  EXPECT_THAT(placeholders(walk_ok(root, true, {}, options)), ElementsAre("local.wav"));

  platform::set_placeholder_check(nullptr);
  EXPECT_FALSE(platform::is_cloud_placeholder(root / "cloud.wav"));
}

TEST_F(ScanWalk, SkipsTheApplicationsOwnFolders) {
  write_text(root / "mix.wav", "x");
  write_text(root / "AppData" / "library-copy.wav", "x");
  write_text(root / "Cache" / "listen" / "0123-4.m4a", "x");
  write_text(root / "Cache" / "features" / "x.wav", "x");
  // Spelled through a link and with a trailing "/.": identity, not text, decides.
  fs::create_symlink(root / "Cache", dir / "cache-link");
  WalkOptions options;
  // A skip folder that doesn't exist must neither fail the walk nor keep the other entries from
  // working.
  options.skip_folders = {root / "AppData" / ".", dir / "cache-link", dir / "does-not-exist"};
  EXPECT_THAT(relative_paths(walk_ok(root, true, {}, options)), ElementsAre("mix.wav"));

  // A watch folder inside the cache folder yields nothing at all.
  EXPECT_THAT(walk_ok(root / "Cache" / "listen", true, {}, options), ::testing::IsEmpty());
  // The walk's own starting folder is compared with the skip list too. In the check before this
  // one the start lies below a skipped folder, so its parents have to be compared as well.
  EXPECT_THAT(walk_ok(root / "AppData", true, {}, options), ::testing::IsEmpty());
}

// ---- head and containers ----

TEST(ScanHead, ReadsAtMost64Bytes) {
  TempDir dir;
  // 100 bytes with rising values, so the comparison shows both the limit of 64 and that the bytes
  // come from the start of the file. Shorter and empty files give what they have, without an
  // error.
  Bytes big(100);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i);
  write_file(dir / "big.wav", big);
  write_file(dir / "small.wav", Bytes(10, 7));
  write_file(dir / "empty.wav", {});
  EXPECT_EQ(*read_head(dir / "big.wav"), Bytes(big.begin(), big.begin() + 64));
  EXPECT_EQ(*read_head(dir / "small.wav"), Bytes(10, 7));
  EXPECT_EQ(*read_head(dir / "empty.wav"), Bytes{});
  EXPECT_FALSE(read_head(dir / "missing.wav"));
  EXPECT_FALSE(read_head(dir.path())) << "a folder is not a file";
  // A FIFO that took a file's name must not block the scan.
  ASSERT_EQ(::mkfifo((dir / "pipe.wav").c_str(), 0644), 0);
  EXPECT_FALSE(read_head(dir / "pipe.wav"));
  EXPECT_FALSE(fingerprint_file(dir / "pipe.wav"));
  EXPECT_FALSE(audio_data_complete(dir / "pipe.wav", AudioContainer::Wav, 100));
}

// Builds the start of an MP4 file. The list fills the box from offset 8: the major brand, then the
// minor version at offset 12, then compatible brands from 16 on. The declared box size is
// independent of what is written, so ftyp(16, ...) with three entries leaves the third, at offset
// 16, outside the box.
Bytes ftyp(uint32_t box_size, std::vector<std::string> brands_from_8) {
  Bytes out;
  put_be32(out, box_size);
  put_tag(out, "ftyp");
  for (const std::string& brand : brands_from_8) put_tag(out, brand);
  return out;
}

TEST(ScanSniff, RecognisesContainersFromTheirFirstBytes) {
  using C = AudioContainer;
  struct Case {
    const char* what;
    Bytes head;
    std::optional<C> expected;
  };
  // Brands with NULs need the "s" suffix, since a plain literal would end at the first NUL. In the
  // case with 11 bytes the literal is split in two because the hex escape would otherwise swallow
  // the "f" of "ftyp" as another digit.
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
  // Written as it stands, with no relation to payload, so a chunk can claim more than it holds, as
  // in a file that is still being copied.
  uint32_t length;
  size_t payload;  // bytes actually written (the declared length plus padding for a finished chunk)
};

// No pad byte is added for an odd length: the caller gives it through payload, as in {"LIST", 3,
// 4}. The byte order applies to the container size and the chunk lengths alike.
Bytes chunked(bool big_endian, std::string_view magic, std::string_view form, std::optional<uint32_t> size,
              const std::vector<Chunk>& chunks) {
  auto put = [&](Bytes& out, uint32_t v) { big_endian ? put_be32(out, v) : put_le32(out, v); };
  Bytes body;
  for (const Chunk& c : chunks) {
    put_tag(body, c.id);
    put(body, c.length);
    body.insert(body.end(), c.payload, 0x11);
  }
  Bytes out;
  put_tag(out, magic);
  // The container size leaves out the magic and itself but includes the 4-byte form tag. With a
  // 16-byte "fmt " and 8 bytes of data the body is 24 + 16 = 40, the size 44 and the file 52 bytes
  // long.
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

// Passing with_ds64 = false changes only the chunk's tag and leaves every offset and size in
// place, so the tag alone explains a different result.
Bytes rf64(std::string_view magic, uint64_t riff_size, uint64_t data_size, size_t total, bool with_ds64 = true) {
  Bytes out;
  put_tag(out, magic);
  // The 32-bit size field holds all ones as a sign that the real sizes are the 64-bit ones in the
  // ds64 chunk.
  put_le32(out, 0xFFFFFFFF);
  put_tag(out, "WAVE");
  put_tag(out, with_ds64 ? "ds64" : "JUNK");
  put_le32(out, 28);
  put_le64(out, riff_size);
  put_le64(out, data_size);
  // The fields above take 36 bytes. A total of 100 pads them with filler, which also completes the
  // ds64 chunk, while a total of 35 cuts off the last byte of data_size.
  out.resize(total, 0x22);  // pads, or cuts the header short
  return out;
}

TEST(ScanComplete, ChunkWalksAndSizesFromTheHeader) {
  using C = AudioContainer;
  const Chunk fmt{"fmt ", 16, 16};
  std::vector<Chunk> many;
  // These put the data chunk at place 64 in one file and at place 65 in the other, the two sides
  // of the limit on how many chunks are looked at.
  for (int i = 0; i < 63; ++i) many.push_back({"junk", 2, 2});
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
  // A container size plus 8 has to fit in the file: RF64 with 92 fits 100 bytes exactly, 93 does
  // not, and a size near 2^64 must not wrap round to a small number. In the case with chunk length
  // 0xFFFFFFF0 the container size fits (60 + 8 = 68), so the chunk walk itself must refuse it; in
  // 32 bits the next offset, 44 + 0xFFFFFFF0, would wrap to 28.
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
    const fs::path path = dir / "file";
    write_file(path, c.file);
    // One case passes 40 for a file of 52 bytes. The header asks for 44 + 8 = 52, more than the
    // caller saw, so the answer is incomplete although the bytes are there by now.
    const auto complete = audio_data_complete(path, c.container, c.size.value_or(c.file.size()));
    ASSERT_TRUE(complete.has_value()) << c.what << ": " << complete.error().display();
    EXPECT_EQ(*complete, c.complete) << c.what;
  }
}

TEST(ScanComplete, SizesAreCheckedAgainstTheRealFile) {
  TempDir dir;
  // The caller's size claims the data is all there; the file was cut since.
  Bytes file = wav({}, {{"fmt ", 16, 16}, {"data", 1000, 1000}});
  // 12 + 24 + 8 + 1000 = 1044 bytes, which agrees with the header. Only a look at the real file,
  // now 200 bytes long, can show that the data is missing.
  const uint64_t claimed = file.size();
  file.resize(200);
  write_file(dir / "cut.wav", file);
  // Comparing with false asks for a successful answer of "incomplete"; an error would not compare
  // equal. The two checks at the end of the test expect an error instead.
  EXPECT_EQ(audio_data_complete(dir / "cut.wav", AudioContainer::Wav, claimed), false);
  Bytes rf = rf64("RF64", 92, 48, 100);
  // The first 50 bytes still hold both ds64 sizes, and 92 + 8 matches the claimed 100, so the
  // header and the caller agree and only the real length differs.
  write_file(dir / "cut.rf64", Bytes(rf.begin(), rf.begin() + 50));
  EXPECT_EQ(audio_data_complete(dir / "cut.rf64", AudioContainer::Rf64, 100), false);

  // Too short to hold the container size: a read error, which callers treat as incomplete.
  write_file(dir / "tiny.wav", bytes("RIFF\x10"));
  EXPECT_FALSE(audio_data_complete(dir / "tiny.wav", AudioContainer::Wav, 5).has_value());
  EXPECT_FALSE(audio_data_complete(dir / "missing.wav", AudioContainer::Aiff, 100).has_value());
}

// Checks the rules against files from a real encoder, whose headers and extra chunks the hand-made
// files above don't reproduce. The exit status of ffmpeg is asserted, so the test fails where the
// command is missing.
TEST(ScanComplete, FilesWrittenByFfmpeg) {
  TempDir dir;
  struct Made {
    std::string name;
    std::string args;
    AudioContainer container;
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
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    const auto head = read_head(path);
    ASSERT_TRUE(head.has_value());
    EXPECT_EQ(sniff_audio_header(*head), m.container) << m.name;
    EXPECT_EQ(audio_data_complete(path, m.container, fs::file_size(path)), true) << m.name;
    // Compressed containers are reported complete without being read, so a shortened copy of them
    // would prove nothing.
    if (!m.uncompressed) continue;
    // The same file while it is still being written: its audio data is cut short.
    Bytes cut = read_file(path);
    // Cutting off the last third leaves the header with its full sizes at the front. The shortened
    // length is passed as the caller's size, so header and file disagree.
    cut.resize(cut.size() * 2 / 3);
    write_file(dir / ("cut-" + m.name), cut);
    EXPECT_EQ(audio_data_complete(dir / ("cut-" + m.name), m.container, cut.size()), false) << m.name;
  }
  // RF64 written to a pipe has no sizes in its ds64 chunk yet.
  const fs::path streamed = dir / "streamed.wav";
  const std::string command = "ffmpeg -nostdin -v error -f lavfi -i sine=duration=0.5 -f wav -rf64 always pipe: > '" +
                              streamed.string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
  EXPECT_EQ(sniff_audio_header(*read_head(streamed)), AudioContainer::Rf64);
  EXPECT_EQ(audio_data_complete(streamed, AudioContainer::Rf64, fs::file_size(streamed)), false);
}

TEST(ScanStamp, MatchesTheWalk) {
  TempDir dir;
  write_text(dir / "a.wav", "abc");
  // 999'999'999 ns has to become 999 ms; rounding would carry into the next second and give a
  // stamp that differs from the walk's.
  set_mtime(dir / "a.wav", 1'600'000'000, 999'999'999);
  const std::vector<FoundFile> files = walk_ok(dir.path(), true, {});
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(file_stamp(dir / "a.wav"), (FileStamp{3, 1'600'000'000'999}));
  EXPECT_EQ(*file_stamp(dir / "a.wav"), (FileStamp{files[0].size, files[0].mtime}));
  EXPECT_FALSE(file_stamp(dir / "gone.wav"));
  fs::create_symlink(dir / "a.wav", dir / "link.wav");
  // The stamp describes the entry itself and doesn't follow a link, in line with the walk, which
  // leaves links out.
  EXPECT_FALSE(file_stamp(dir / "link.wav"));
}

// ---- subfolder tree ----

std::vector<std::string> rels(const std::vector<Subfolder>& list) {
  std::vector<std::string> out;
  for (const Subfolder& s : list) out.push_back(s.rel);
  return out;
}

// The pointer refers into the given list and is valid only as long as that list is. It is null
// when the path isn't listed, so the callers that use it directly ask only for folders they expect
// to be within the cap.
const Subfolder* find(const std::vector<Subfolder>& list, std::string_view rel) {
  for (const Subfolder& s : list)
    if (s.rel == rel) return &s;
  return nullptr;
}

TEST(ScanSubfolders, TreeWithCountsInTreeOrder) {
  TempDir dir;
  const fs::path root = dir / "music";
  for (const char* rel : {"top.wav", "b/1.wav", "b/2.flac", "b/notes.txt", "b/c/3.mp3", "B2/x/4.wav",
                          "a-b/5.wav", "a/b/6.wav", "Samples/7.wav", "Samples/deep/8.wav", ".git/9.wav",
                          "render.tmp.d/10.wav", "b/.hidden.wav"})
    write_text(root / rel, "x");
  fs::create_directories(root / "Empty");
  fs::create_symlink(root / "b", root / "link-to-b");
  fs::create_symlink(root / "b" / "1.wav", root / "b" / "link.wav");  // links count for nothing

  // A skip name is compared without regard to case, but "b2/x" without a leading "./" is no path
  // pattern, so B2/x is still listed and counted.
  const auto list = list_subfolders(root, std::vector<std::string>{"samples", "b2/x"});
  ASSERT_TRUE(list.has_value()) << list.error().display();
  // Children follow directly after their parent: "a/b" comes before "a-b", though a plain text
  // sort would reverse them because "-" sorts before "/". Case is ignored, which puts B2 after b.
  EXPECT_THAT(rels(*list), ElementsAre("a", "a/b", "a-b", "b", "b/c", "B2", "B2/x", "Empty", "Samples"));
  // Each audio count covers the folder's whole subtree: b has 1.wav, 2.flac and c/3.mp3, so 3,
  // without the hidden file and the link. A folder skipped by name stays in the list with a count
  // of 0, and its subfolders are not listed.
  const std::vector<Subfolder> expected = {
      {"a", 1, 1, false, false},      {"a/b", 2, 1, false, false}, {"a-b", 1, 1, false, false},
      {"b", 1, 3, false, false},      {"b/c", 2, 1, false, false}, {"B2", 1, 1, false, false},
      {"B2/x", 2, 1, false, false},   {"Empty", 1, 0, false, false}, {"Samples", 1, 0, true, false},
  };
  EXPECT_EQ(*list, expected);

  // Index 8 is the last entry, Samples. The ordered JSON type keeps the keys in the order they
  // were added, which makes the exact text comparable.
  nlohmann::ordered_json json = (*list)[8];
  EXPECT_EQ(json.dump(), R"({"rel":"Samples","depth":1,"audioFiles":0,"skippedByName":true,"more":false})");

  EXPECT_EQ(list_subfolders(root / "top.wav", {}).error().display(), (root / "top.wav").string() + " isn't a folder");
  EXPECT_EQ(list_subfolders(root / "gone", {}).error().display(), (root / "gone").string() + " isn't a folder");
}

TEST(ScanSubfolders, CapMarksCutFoldersAndTheirParents) {
  TempDir dir;
  // 1 + 1 + 3000 folders in a chain: the cut falls among y's subfolders.
  const fs::path chain = dir / "chain";
  for (int i = 0; i < 3000; ++i) fs::create_directories(chain / "x" / "y" / ("z" + std::to_string(i)));
  const auto cut = list_subfolders(chain, {});
  ASSERT_TRUE(cut.has_value());
  ASSERT_EQ(cut->size(), SUBFOLDER_CAP);
  EXPECT_TRUE(find(*cut, "x")->more);
  EXPECT_TRUE(find(*cut, "x/y")->more);
  // Only x and x/y are marked: the folder whose children were cut and the parent above it. The
  // listed z folders have no children, so they carry no mark.
  EXPECT_EQ(std::count_if(cut->begin(), cut->end(), [](const Subfolder& s) { return s.more; }), 2);

  // Ten folders of 300: six fit whole, the seventh is cut, the last three
  // have no room at all; each of the four carries `more`.
  const fs::path wide = dir / "wide";
  for (int a = 0; a < 10; ++a)
    for (int b = 0; b < 300; ++b) fs::create_directories(wide / ("a" + std::to_string(a)) / ("b" + std::to_string(b)));
  write_text(wide / "a9" / "mix.wav", "x");
  const auto levels = list_subfolders(wide, {});
  ASSERT_TRUE(levels.has_value());
  ASSERT_EQ(levels->size(), SUBFOLDER_CAP);
  // The ten folders take 10 of the 2000 places and a0 to a5 take 1800 more. That leaves 190 for
  // a6, so the mark starts at 6.
  for (int a = 0; a < 10; ++a) EXPECT_EQ(find(*levels, "a" + std::to_string(a))->more, a >= 6) << a;
  EXPECT_EQ(find(*levels, "a9")->audio_files, 1u) << "a cut folder still counts its own files";
}

TEST(ScanSubfolders, ManyDirectSubfoldersAreCutWithoutAnEntryToMark) {
  TempDir dir;
  // The zero-padded numbers make name order equal to number order, so the cut falls at a known
  // place: f0000 to f1999 are kept.
  for (int i = 0; i < 3000; ++i) fs::create_directories(dir / fmt::format("f{:04}", i));
  // This folder lies one level deeper, and the 3000 direct subfolders use up all the room before
  // it, although f0007 itself is among the first listed. The list is therefore filled level by
  // level and not branch by branch.
  fs::create_directories(dir / "f0007" / "inner");
  const auto list = list_subfolders(dir.path(), {});
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), SUBFOLDER_CAP);
  EXPECT_EQ(list->front().rel, "f0000");
  EXPECT_EQ(list->back().rel, "f1999");
  // The scanned folder has no entry of its own, so nothing in the list tells that f2000 and later
  // were dropped. Only f0007 is marked, for its unlisted subfolder.
  for (const Subfolder& s : *list) EXPECT_EQ(s.more, s.rel == "f0007") << s.rel;
}

}  // namespace
}  // namespace vantry_core
