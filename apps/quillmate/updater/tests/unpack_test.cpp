/*
 * Builds tar.gz archives in memory, writes them to disk and feeds them to unpack_archive through a
 * file descriptor. One test compares the unpacked tree with a snapshot; the others expect a
 * refusal for entries that reach outside, for exceeded limits and for damaged data. Tests share no
 * folders, since unpack_bytes puts both the archive and "dest" in the TempDir it is given.
 */
#include "unpack.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/release.h"
#include "support/temp_dir.h"

namespace quillmate_updater {
namespace {

using updater_test::ArchiveEntry;
using updater_test::TempDir;

// Writes the archive to a file in `dir` and unpacks it into `dir`/dest.
base::Status unpack_bytes(const TempDir& dir, const std::string& bytes, const UnpackLimits& limits = {}) {
  updater_test::write_file(dir / "archive.tar.gz", bytes);
  std::filesystem::create_directory(dir / "dest");
  int fd = ::open((dir / "archive.tar.gz").c_str(), O_RDONLY | O_CLOEXEC);
  // The descriptor stays ours, so it is closed here whether or not unpacking succeeded.
  auto r = unpack_archive(fd, dir / "dest", limits);
  ::close(fd);
  return r;
}

TEST(Unpack, KeepsFilesFoldersAndInnerLinks) {
  TempDir dir;
  auto r = unpack_bytes(dir, updater_test::make_tar_gz({
                                 {"./", ArchiveEntry::Dir, "", 0755},
                                 {"./quillmate", ArchiveEntry::File, "#!/bin/sh\n", 04755},
                                 {"lib/", ArchiveEntry::Dir, "", 0700},
                                 {"lib/libx.so.1", ArchiveEntry::File, "x", 0640},
                                 {"lib/libx.so", ArchiveEntry::Link, "libx.so.1"},
                                 {"share/doc/notes.txt", ArchiveEntry::File, "notes", 0444},
                             }));
  ASSERT_TRUE(r) << r.error().display();
  auto snap = updater_test::snapshot(dir / "dest");
  // Set-user-id dropped, owner read and write added, folders made as needed.
  EXPECT_EQ(snap["quillmate"], "file 493 #!/bin/sh\n");  // 0755
  // Snapshots print modes in decimal: 0640 is 6*64 + 4*8 = 416.
  EXPECT_EQ(snap["lib/libx.so.1"], "file 416 x");         // 0640
  EXPECT_EQ(snap["lib/libx.so"], "link 511 libx.so.1");
  EXPECT_EQ(snap["share/doc/notes.txt"], "file 420 notes");  // 0644
  EXPECT_EQ(snap["share"], "dir 493");
  // The seven are "quillmate", "lib", its file and its link, "share", "share/doc" and "notes.txt".
  // The "./" entry stands for the destination itself and adds nothing.
  EXPECT_EQ(snap.size(), 7u);
}

// Links are judged by where their target leads from the link's own folder: "a/b" pointing to
// "x/../../.." goes to a/x, back to a, to the destination and then above it. Entries that stay
// inside are refused too when they pass through a link or a file, or would replace something
// already unpacked.
TEST(Unpack, RefusesEntriesThatCouldReachOutside) {
  struct Case {
    const char* what;
    std::vector<ArchiveEntry> entries;
  } cases[] = {
      {"absolute name", {{"/tmp/evil", ArchiveEntry::File, "x"}}},
      {"dot-dot", {{"../evil", ArchiveEntry::File, "x"}}},
      {"inner dot-dot", {{"a/../../evil", ArchiveEntry::File, "x"}}},
      {"link to an absolute path", {{"etc", ArchiveEntry::Link, "/etc"}}},
      {"link upwards", {{"up", ArchiveEntry::Link, "../outside"}}},
      {"link upwards from inside", {{"a/b", ArchiveEntry::Link, "x/../../.."}}},
      {"file through a link", {{"sub/", ArchiveEntry::Dir}, {"lib", ArchiveEntry::Link, "sub"},
                               {"lib/x", ArchiveEntry::File, "x"}}},
      {"file through a file", {{"a", ArchiveEntry::File, "x"}, {"a/b", ArchiveEntry::File, "y"}}},
      {"hard link", {{"a", ArchiveEntry::File, "x"}, {"b", ArchiveEntry::HardLink, "a"}}},
      {"pipe", {{"fifo", ArchiveEntry::Fifo}}},
      {"same file twice", {{"a", ArchiveEntry::File, "x"}, {"a", ArchiveEntry::File, "y"}}},
      {"folder over a link", {{"a", ArchiveEntry::Link, "b"}, {"a/", ArchiveEntry::Dir}}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto r = unpack_bytes(dir, updater_test::make_tar_gz(c.entries));
    ASSERT_FALSE(r) << c.what;
    // rfind with position 0 matches only at the start, so this tests the common prefix and leaves
    // the rest of the text free.
    EXPECT_EQ(r.error().display().rfind("the update archive is not valid: ", 0), 0u)
        << c.what << ": " << r.error().display();
    // Nothing appeared beside the destination.
    EXPECT_EQ(updater_test::snapshot(dir.path()).count("evil"), 0u) << c.what;
    EXPECT_FALSE(std::filesystem::exists(dir.path().parent_path() / "evil")) << c.what;
  }
}

// Both limits are inclusive: two entries of 60 bytes pass with {2, 120}, while one entry fewer or
// 119 bytes fails. Each run has its own folder, so none meets files that another unpacked.
TEST(Unpack, StopsAtItsLimits) {
  std::vector<ArchiveEntry> two{{"a", ArchiveEntry::File, std::string(60, 'a')},
                                {"b", ArchiveEntry::File, std::string(60, 'b')}};
  TempDir d1, d2, d3;
  EXPECT_TRUE(unpack_bytes(d1, updater_test::make_tar_gz(two), {2, 120}));
  auto r = unpack_bytes(d2, updater_test::make_tar_gz(two), {1, 1000});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "the update archive is not valid: it has more entries than allowed");
  r = unpack_bytes(d3, updater_test::make_tar_gz(two), {100, 119});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "the update archive is not valid: it unpacks to more bytes than allowed");
}

TEST(Unpack, RefusesDamagedArchives) {
  // The long run of one letter compresses well, but half of the compressed bytes still leaves the
  // stream without its end.
  std::string good = updater_test::make_tar_gz({{"quillmate", ArchiveEntry::File, std::string(100000, 'q')}});
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"cut in half", good.substr(0, good.size() / 2)},
      {"not compressed", std::string(4096, 'z')},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    TempDir dir;
    EXPECT_FALSE(unpack_bytes(dir, c.bytes)) << c.what;
  }
}

}  // namespace
}  // namespace quillmate_updater
