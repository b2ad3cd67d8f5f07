/*
 * Runs swap_in on small folder trees written to a temporary directory and compares snapshots of
 * the result. The staged tree lies inside the installed one, and entries trade places at the top
 * level, so a folder such as "lib" is exchanged whole instead of being merged. A refused swap must
 * leave the installed tree as it was.
 */
#include "swap.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace quillmate_updater {
namespace {

using updater_test::snapshot;
using updater_test::TempDir;
using updater_test::write_file;

TEST(Swap, ReplacesAndAddsTheUpdatesEntriesAndKeepsTheOldOnesAside) {
  TempDir dir;
  auto app = dir / "app";
  write_file(app / "quillmate", "old program");
  write_file(app / "ffmpeg", "ffmpeg");
  write_file(app / "lib" / "old.so", "old");
  write_file(app / "share", "a file where the update has a folder");
  auto staged = app / ".quillmate-update-x";
  write_file(staged / "quillmate", "new program");
  write_file(staged / "lib" / "new.so", "new");
  write_file(staged / "share" / "icon.png", "icon");
  write_file(staged / "extra", "added");

  auto r = swap_in(staged, app);
  ASSERT_TRUE(r) << r.error().display();
  auto now = snapshot(app);
  // A snapshot entry reads like "file 420 new program". Searching from index 5 skips "file " and
  // finds the space after the mode, so only the content is compared, whatever the mode.
  EXPECT_EQ(now["quillmate"].substr(now["quillmate"].find(' ', 5) + 1), "new program");
  EXPECT_EQ(now.count("lib/new.so"), 1u);
  EXPECT_EQ(now.count("lib/old.so"), 0u);
  EXPECT_EQ(now.count("share/icon.png"), 1u);
  EXPECT_EQ(now.count("extra"), 1u);
  EXPECT_EQ(now.count("ffmpeg"), 1u);
  // The old entries wait in the staging folder until the caller removes it.
  auto old = snapshot(staged);
  EXPECT_EQ(old.count("quillmate"), 1u);
  EXPECT_EQ(old.count("lib/old.so"), 1u);
  EXPECT_EQ(updater_test::read_file(staged / "quillmate"), "old program");
}

TEST(Swap, RefusesItsOwnWorkingNamesAndTouchesNothing) {
  TempDir dir;
  auto app = dir / "app";
  write_file(app / "quillmate", "old program");
  auto staged = app / ".quillmate-update-x";
  write_file(staged / "quillmate", "new program");
  // One reserved name is enough to refuse the whole update, including the ordinary "quillmate"
  // beside it.
  write_file(staged / ".quillmate-old", "x");
  auto before = snapshot(app);
  auto r = swap_in(staged, app);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "the update may not hold \".quillmate-old\"");
  EXPECT_EQ(snapshot(app), before);
}

}  // namespace
}  // namespace quillmate_updater
