/*
 * Checks folder walking, the name rules behind it, file stamps and the subfolder list against real
 * files, links and a pipe in temporary folders. Successful walks go through `walk_ok`, and most
 * results are then cut down to relative paths for comparison; walks meant to fail call
 * `walk_folder` directly. The system lists a folder in no fixed order, so walk tests with several
 * results sort them, compare them unordered or look at positions, while the subfolder list has an
 * order of its own and is compared exactly. The cap tests depend on `kSubfolderCap` being 2000, so
 * their folder counts must change with it.
 */
#include <fmt/format.h>
#include "walk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform.h"
#include "support/temp_dir.h"

namespace vantry_core {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
using namespace std::string_literals;

using vantry_test::TempDir;
using vantry_test::write_file;

void write_text(const fs::path& path, std::string_view text) { write_file(path, Bytes(text.begin(), text.end())); }

// Sets access and modification time to the same value; with flags 0 a link would be followed to
// its target. The assertion inside ends this helper alone, so a test goes on after a failure here.
void set_mtime(const fs::path& path, int64_t seconds, long nanos) {
  const timespec times[2] = {{seconds, nanos}, {seconds, nanos}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}


std::vector<std::string> relative_paths(const std::vector<FoundFile>& files) {
  std::vector<std::string> out;
  for (const FoundFile& f : files) out.push_back(f.relative_path);
  return out;
}

// A failed walk is recorded as a test failure and gives an empty list, so the caller can go on
// without touching a missing value. A test that expects no files therefore still fails when the
// walk itself failed.
std::vector<FoundFile> walk_ok(const fs::path& folder, bool subfolders, const std::vector<std::string>& excludes,
                               const WalkOptions& options = {}) {
  auto files = walk_folder(folder, subfolders, excludes, options);
  EXPECT_TRUE(files.has_value()) << (files ? "" : files.error().display());
  return files ? *files : std::vector<FoundFile>{};
}

// ---- names ----

TEST(WalkNames, AudioExtensionsIgnoreAsciiCase) {
  for (const char* name : {"Mix.WAV", "mix.Aif", "take.M4A", "a.wave", "a.aiff", "a.AIFC", "a.flac", "a.mp3",
                           "dir.x/a.wav", "v1.2.final.wav"})
    EXPECT_TRUE(is_audio_extension(name)) << name;
  // Near misses: "wav" has no dot, "mix." has nothing after it, "a.wav/" ends in a slash, and in
  // "a.wav.bak" the last extension decides.
  for (const char* name : {"mix.mp4", "mix.ogg", "mix", "mix.", "wav", "a.wav/", "a.wav.bak", "mix.wav2"})
    EXPECT_FALSE(is_audio_extension(name)) << name;
}

TEST(WalkNames, TemporaryNames) {
  // A leading dot or a closing "~" is enough, and so is a whole dot-separated part such as "tmp"
  // after the first dot, even in the middle: "mix.tmp.wav" and "render.tmp.d" both count.
  for (const char* name : {".DS_Store", ".", ".git", "~", "~$mix.wav", "mix.wav~", "mix.wav.part", "Mix.WAV.TMP",
                           "mix.tmp.wav", "a.temp", "a.partial", "a.crdownload", "a.download", "a.ICLOUD",
                           "render.tmp.d"})
    EXPECT_TRUE(is_temporary_name(name)) << name;
  // The same marks in harmless places: "tmp.wav" and "part.wav" have the word before the first
  // dot, "tmpl" and "tmpx" are longer words, and the "~" in "mix~1.wav" stands inside the name.
  for (const char* name : {"tmp.wav", "mix.tmpl.wav", "mix~1.wav", "$mix.wav", "a.tmpx", "part.wav"})
    EXPECT_FALSE(is_temporary_name(name)) << name;
}

TEST(WalkNames, ExcludeMatching) {
  struct Case {
    std::string rel;
    std::vector<std::string> excludes;
    bool excluded;
  };
  // Patterns are given as a user might type them: " Stems/ " loses its blanks and its slash before
  // it is compared, and "././Old/Bounces/" comes down to the same subfolder as "./Old/Bounces".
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
    // A non-fatal check, so one run reports every case that fails, with its path and patterns.
    EXPECT_EQ(is_excluded(c.rel, c.excludes), c.excluded)
        << c.rel << " with " << ::testing::PrintToString(c.excludes);
  }
}

// ---- walk ----

class Walk : public ::testing::Test {
 protected:
  TempDir dir;
  // One level below `dir`, so that tests can put link targets and other files beside the watched
  // folder without the walk meeting them. It is initialised from `dir`, which must stay declared
  // before it.
  fs::path root = dir / "watch";

  // The walk fails on a missing folder, so the root must exist even for a test that writes nothing
  // into it.
  void SetUp() override { fs::create_directories(root); }
};

TEST_F(Walk, LeavesOutTemporaryExcludedAndNonAudioEntries) {
  for (const char* rel : {"mix.wav", "Song/v1.aiff", "Song/Deep/v2.flac", "Stems/kick.wav", "A/stems/snare.wav",
                          "stemsx/ok.mp3", "Old/Bounces/x.wav", "Old/Bounces2/y.wav", ".git/objects/z.wav",
                          "render.tmp.d/r.wav", ".hidden.wav", "~$mix.wav", "mix.wav.part", "notes.txt",
                          "Song/cover.png", "mix.ogg", "stems.wav"})
    write_text(root / rel, "x");
  const std::vector<std::string> excludes = {" Stems/ ", "./Old/Bounces"};
  // "stems.wav" stays because a name pattern looks at folders and not at the file's own name;
  // "stemsx" and "Old/Bounces2" stay because a pattern must match a whole component.
  EXPECT_THAT(relative_paths(walk_ok(root, true, excludes)),
              UnorderedElementsAre("mix.wav", "Song/v1.aiff", "Song/Deep/v2.flac", "stemsx/ok.mp3",
                                   "Old/Bounces2/y.wav", "stems.wav"));
  EXPECT_THAT(relative_paths(walk_ok(root, false, excludes)), UnorderedElementsAre("mix.wav", "stems.wav"));
}

TEST_F(Walk, RecordsFileFacts) {
  write_text(root / "Album" / "Take 1.WAV", "hello");
  // Nanoseconds are cut to milliseconds: 1'700'000'000 s and 123'456'789 ns become
  // 1'700'000'000'123.
  set_mtime(root / "Album" / "Take 1.WAV", 1'700'000'000, 123'456'789);
  write_text(root / "old.wav", "ab");
  set_mtime(root / "old.wav", -5, 0);
  std::vector<FoundFile> files = walk_ok(root, true, {});
  // Fixes the order for the index checks below: "Album/..." sorts before "old.wav" because upper
  // case comes first in byte order.
  std::sort(files.begin(), files.end(), [](auto& a, auto& b) { return a.relative_path < b.relative_path; });
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0], (FoundFile{root / "Album" / "Take 1.WAV", "Album/Take 1.WAV", "Take 1.WAV", 5,
                                 1'700'000'000'123, false}));
  EXPECT_EQ(files[1].mtime, 0) << "a time before 1970 is stored as 0";
}

TEST_F(Walk, NamesFromDiskAreKeptAsTheyAre) {
  const std::string odd = "back\\slash \xff\xfe name.wav";  // a backslash and bytes that are not UTF-8
  write_text(root / "Sub\\Folder" / odd, "x");
  // "Sub\Folder" is one component on disk, so the pattern "folder" must not match its second half.
  // The last check excludes it by its whole name, in lower case.
  const std::vector<FoundFile> files = walk_ok(root, true, {"folder"});
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].relative_path, "Sub\\Folder/" + odd);
  EXPECT_EQ(files[0].name, odd);
  // The kept path must still open the file, which fails if the odd bytes were replaced or the
  // backslash turned into a separator on the way.
  EXPECT_TRUE(fs::exists(files[0].path));
  EXPECT_THAT(walk_ok(root, true, {"sub\\folder"}), ::testing::IsEmpty());
}

TEST_F(Walk, SkipsLinksBelowTheFolderAndFollowsALinkedFolder) {
  const fs::path elsewhere = dir / "elsewhere";
  write_text(elsewhere / "linked.wav", "x");
  write_text(elsewhere / "inner" / "deep.wav", "x");
  write_text(root / "real.wav", "x");
  fs::create_symlink(elsewhere / "linked.wav", root / "file-link.wav");
  // If this link were followed, "folder-link/deep.wav" would turn up in the result.
  fs::create_symlink(elsewhere / "inner", root / "folder-link");
  fs::create_symlink(dir / "nowhere.wav", root / "dangling.wav");
  // A pipe with an audio name: the extension alone is not enough, the entry must be a regular
  // file. Opening a pipe for reading would also block until somebody writes to it.
  ASSERT_EQ(::mkfifo((root / "pipe.wav").c_str(), 0644), 0);
  EXPECT_THAT(relative_paths(walk_ok(root, true, {})), ElementsAre("real.wav"));

  const fs::path linked_root = dir / "root-link";
  fs::create_symlink(elsewhere, linked_root);
  const std::vector<FoundFile> files = walk_ok(linked_root, true, {});
  EXPECT_THAT(relative_paths(files), UnorderedElementsAre("linked.wav", "inner/deep.wav"));
  // Paths keep the spelling of the folder that was passed in; they are not resolved to the link's
  // target.
  for (const FoundFile& f : files) EXPECT_EQ(f.path, linked_root / f.relative_path);
}

TEST_F(Walk, VisitsDepthFirstInListingOrder) {
  for (const char* rel : {"a/1.wav", "a/b/2.wav", "a/b/c/3.wav", "d/4.wav", "5.wav"}) write_text(root / rel, "x");
  const std::vector<std::string> found = relative_paths(walk_ok(root, true, {}));
  ASSERT_EQ(found.size(), 5u);
  // Whatever the listing order, a folder's files come out together with its subtree.
  auto position = [&](std::string_view rel) { return std::find(found.begin(), found.end(), rel) - found.begin(); };
  // Three different positions that span exactly 2 are neighbours. With the order 5, 1, 3, 2, 4 the
  // files of "a" stand at 1, 2 and 3, so 3 - 1 = 2; a file from elsewhere among them would widen
  // the span.
  const auto [lo, hi] = std::minmax({position("a/1.wav"), position("a/b/2.wav"), position("a/b/c/3.wav")});
  EXPECT_EQ(hi - lo, 2);
  // The same for the subtree of "a/b": its two files are adjacent, whichever comes first.
  EXPECT_EQ(std::abs(position("a/b/2.wav") - position("a/b/c/3.wav")), 1);
}

TEST_F(Walk, FailsOnlyForTheFolderItself) {
  auto missing = walk_folder(dir / "gone", true, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), std::errc::no_such_file_or_directory);

  write_text(dir / "file.wav", "x");
  auto file = walk_folder(dir / "file.wav", true, {});
  // A folder that is gone and a path that is no folder must stay distinguishable by their error
  // codes.
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().code(), std::errc::not_a_directory);
  EXPECT_EQ(file.error().display(), "not a folder");

  // A path through a file is not "missing": the folder's state is unreadable.
  auto through_file = walk_folder(dir / "file.wav" / "sub", true, {});
  ASSERT_FALSE(through_file);
  EXPECT_EQ(through_file.error().code(), std::errc::not_a_directory);
}

TEST_F(Walk, EntriesThatVanishMidWalkAreSkipped) {
  for (const char* rel : {"a.wav", "b.wav", "c.wav", "one/d.wav", "one/two/e.wav", "three/f.wav", "g.wav"})
    write_text(root / rel, "x");
  // The first file the walk meets removes everything else, files and folders
  // that the walk has already listed but not yet visited among them.
  fs::path first;
  WalkOptions options;
  // The placeholder check serves as a hook into the running walk, since the walk calls it with the
  // path of a file it has met.
  options.is_placeholder = [&](const fs::path& path) {
    if (first.empty()) {
      // Set before anything is removed, so later calls leave the disk alone.
      first = path;
      for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.is_regular_file() && entry.path() != path) fs::remove(entry.path());
      // The folder that holds the first file has to stay, or that file would go with it. If the
      // walk meets "one/d.wav" first, "three" is removed and "one" is kept.
      for (const char* folder : {"one", "three"})
        if (!path.string().starts_with((root / folder).string())) fs::remove_all(root / folder);
    }
    return false;
  };
  const std::vector<FoundFile> files = walk_ok(root, true, {}, options);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].path, first);
}

TEST_F(Walk, PlaceholdersComeFromTheOption) {
  write_text(root / "cloud.wav", "x");
  write_text(root / "local.wav", "x");
  // Collects into a set, which is sorted, so the result does not depend on the listing order.
  auto placeholders = [](const std::vector<FoundFile>& files) {
    std::set<std::string> out;
    for (const FoundFile& f : files)
      if (f.placeholder) out.insert(f.relative_path);
    return out;
  };
  EXPECT_THAT(placeholders(walk_ok(root, true, {})), ::testing::IsEmpty()) << "Linux has no placeholders";
  EXPECT_FALSE(platform::is_cloud_placeholder(root / "cloud.wav"));

  WalkOptions options;
  // Marks the file that is not named like a cloud file, which shows that the option's answer is
  // used and not something read from the name.
  options.is_placeholder = [](const fs::path& p) { return p.filename() == "local.wav"; };
  EXPECT_THAT(placeholders(walk_ok(root, true, {}, options)), ElementsAre("local.wav"));
}

TEST_F(Walk, SkipsTheApplicationsOwnFolders) {
  write_text(root / "mix.wav", "x");
  write_text(root / "AppData" / "library-copy.wav", "x");
  write_text(root / "Cache" / "listen" / "0123-4.m4a", "x");
  write_text(root / "Cache" / "features" / "x.wav", "x");
  // Spelled through a link and with a trailing "/.": identity, not text, decides.
  fs::create_symlink(root / "Cache", dir / "cache-link");
  WalkOptions options;
  // An entry that does not exist skips nothing and does not make the walk fail.
  options.skip_folders = {root / "AppData" / ".", dir / "cache-link", dir / "does-not-exist"};
  EXPECT_THAT(relative_paths(walk_ok(root, true, {}, options)), ElementsAre("mix.wav"));

  // A watch folder inside the cache folder yields nothing at all.
  EXPECT_THAT(walk_ok(root / "Cache" / "listen", true, {}, options), ::testing::IsEmpty());
  // Here the watch folder is itself one of the skipped folders; above it lies two levels inside
  // the one reached through the link. Both must be recognised at the start, not just while going
  // down.
  EXPECT_THAT(walk_ok(root / "AppData", true, {}, options), ::testing::IsEmpty());
}

TEST(WalkStamp, MatchesTheWalk) {
  TempDir dir;
  write_text(dir / "a.wav", "abc");
  // 999'999'999 ns must give 999 ms; rounding would carry over into the next second, and a stamp
  // rounded differently from the walk would make an unchanged file look changed.
  set_mtime(dir / "a.wav", 1'600'000'000, 999'999'999);
  const std::vector<FoundFile> files = walk_ok(dir.path(), true, {});
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(file_stamp(dir / "a.wav"), (FileStamp{3, 1'600'000'000'999}));
  EXPECT_EQ(*file_stamp(dir / "a.wav"), (FileStamp{files[0].size, files[0].mtime}));
  EXPECT_FALSE(file_stamp(dir / "gone.wav"));
  fs::create_symlink(dir / "a.wav", dir / "link.wav");
  // The target exists, but a link gets no stamp, just as the walk leaves links out.
  EXPECT_FALSE(file_stamp(dir / "link.wav"));
}

// ---- subfolder tree ----

std::vector<std::string> rels(const std::vector<Subfolder>& list) {
  std::vector<std::string> out;
  for (const Subfolder& s : list) out.push_back(s.rel);
  return out;
}

// Gives a pointer into `list`, valid as long as the list is, or null when no entry has exactly
// this path.
const Subfolder* find(const std::vector<Subfolder>& list, std::string_view rel) {
  for (const Subfolder& s : list)
    if (s.rel == rel) return &s;
  return nullptr;
}

TEST(WalkSubfolders, TreeWithCountsInTreeOrder) {
  TempDir dir;
  const fs::path root = dir / "music";
  for (const char* rel : {"top.wav", "b/1.wav", "b/2.flac", "b/notes.txt", "b/c/3.mp3", "B2/x/4.wav",
                          "a-b/5.wav", "a/b/6.wav", "Samples/7.wav", "Samples/deep/8.wav", ".git/9.wav",
                          "render.tmp.d/10.wav", "b/.hidden.wav"})
    write_text(root / rel, "x");
  fs::create_directories(root / "Empty");
  fs::create_symlink(root / "b", root / "link-to-b");
  fs::create_symlink(root / "b" / "1.wav", root / "b" / "link.wav");  // links count for nothing

  // "samples" is a name pattern and matches "Samples" without regard to case. "b2/x" lacks the
  // leading "./", so it is taken as a name, which no single component can equal, and "B2/x" is
  // still counted.
  const auto list = list_subfolders(root, std::vector<std::string>{"samples", "b2/x"});
  ASSERT_TRUE(list.has_value()) << list.error().display();
  // Order goes component by component and ignores case: "a/b" follows its parent directly, though
  // "-" sorts before "/" in plain byte order and would put "a-b" between them. "Samples/deep" is
  // missing because nothing below a skipped folder is listed.
  EXPECT_THAT(rels(*list), ElementsAre("a", "a/b", "a-b", "b", "b/c", "B2", "B2/x", "Empty", "Samples"));
  // Counts include everything below: "b" has 3 from its own 1.wav and 2.flac plus c/3.mp3.
  // "Samples" shows 0 although it holds audio, because it is skipped by name.
  const std::vector<Subfolder> expected = {
      {"a", 1, 1, false, false},      {"a/b", 2, 1, false, false}, {"a-b", 1, 1, false, false},
      {"b", 1, 3, false, false},      {"b/c", 2, 1, false, false}, {"B2", 1, 1, false, false},
      {"B2/x", 2, 1, false, false},   {"Empty", 1, 0, false, false}, {"Samples", 1, 0, true, false},
  };
  EXPECT_EQ(*list, expected);

  EXPECT_EQ(to_json((*list)[8]), R"({"rel":"Samples","depth":1,"audioFiles":0,"skippedByName":true,"more":false})");

  // A file and a missing folder give the same message here, with the full path, unlike
  // `walk_folder`, which tells them apart.
  EXPECT_EQ(list_subfolders(root / "top.wav", {}).error().display(), (root / "top.wav").string() + " isn't a folder");
  EXPECT_EQ(list_subfolders(root / "gone", {}).error().display(), (root / "gone").string() + " isn't a folder");
}

TEST(WalkSubfolders, CapMarksCutFoldersAndTheirParents) {
  TempDir dir;
  // 1 + 1 + 3000 folders in a chain: the cut falls among y's subfolders.
  const fs::path chain = dir / "chain";
  for (int i = 0; i < 3000; ++i) fs::create_directories(chain / "x" / "y" / fmt::format("z{}", i));
  const auto cut = list_subfolders(chain, {});
  ASSERT_TRUE(cut.has_value());
  ASSERT_EQ(cut->size(), kSubfolderCap);
  EXPECT_TRUE(find(*cut, "x")->more);
  EXPECT_TRUE(find(*cut, "x/y")->more);
  // "x" is marked because a folder below it was cut, "x/y" because its own subfolders were. The
  // 1998 listed z folders have nothing below them and stay unmarked.
  EXPECT_EQ(std::count_if(cut->begin(), cut->end(), [](const Subfolder& s) { return s.more; }), 2);

  // Ten folders of 300: six fit whole, the seventh is cut, the last three
  // have no room at all; each of the four carries `more`.
  const fs::path wide = dir / "wide";
  for (int a = 0; a < 10; ++a)
    for (int b = 0; b < 300; ++b) fs::create_directories(wide / fmt::format("a{}", a) / fmt::format("b{}", b));
  write_text(wide / "a9" / "mix.wav", "x");
  const auto levels = list_subfolders(wide, {});
  ASSERT_TRUE(levels.has_value());
  ASSERT_EQ(levels->size(), kSubfolderCap);
  // The level of the ten a folders is filled first, then their subfolders in order: 10 + 6 * 300 =
  // 1810, which leaves 190 places for a6 and none for a7 to a9.
  for (int a = 0; a < 10; ++a) EXPECT_EQ(find(*levels, fmt::format("a{}", a))->more, a >= 6) << a;
  EXPECT_EQ(find(*levels, "a9")->audio_files, 1u) << "a cut folder still counts its own files";
}

TEST(WalkSubfolders, ManyDirectSubfoldersAreCutWithoutAnEntryToMark) {
  TempDir dir;
  // Padded to four digits so that name order is number order and the cut falls exactly after
  // f1999.
  for (int i = 0; i < 3000; ++i) fs::create_directories(dir / fmt::format("f{:04}", i));
  fs::create_directories(dir / "f0007" / "inner");
  const auto list = list_subfolders(dir.path(), {});
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), kSubfolderCap);
  EXPECT_EQ(list->front().rel, "f0000");
  EXPECT_EQ(list->back().rel, "f1999");
  // The 1000 folders that were dropped lie directly in the root, which has no entry of its own to
  // carry `more`. f0007 is marked because the first level used up all 2000 places before "inner"
  // could be listed.
  for (const Subfolder& s : *list) EXPECT_EQ(s.more, s.rel == "f0007") << s.rel;
}

}  // namespace
}  // namespace vantry_core
