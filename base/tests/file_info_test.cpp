#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "base/files.h"
#include "support/test_files.h"

namespace {

namespace fs = std::filesystem;

std::vector<std::string> names(const base::DirListing& listing) {
  std::vector<std::string> out;
  for (const auto& e : listing.entries) out.push_back(e.name);
  std::sort(out.begin(), out.end());
  return out;
}

// What a path is, with and without following a link.
TEST(FileInfo, TellsTypesSizesAndLinks) {
  base_test::TempDir tmp;
  base_test::write_file(tmp / "f", "12345");
  fs::create_directory(tmp / "d");
  fs::create_symlink(tmp / "f", tmp / "to-f");
  fs::create_symlink(tmp / "gone", tmp / "dangling");

  const auto f = base::file_info(tmp / "f");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->type, base::FileType::Regular);
  EXPECT_EQ(f->size, 5u);
  EXPECT_FALSE(f->executable);
  EXPECT_GT(f->mtime_ms, 0);
  EXPECT_EQ(base::file_info(tmp / "d")->type, base::FileType::Directory);
  EXPECT_EQ(base::file_info(tmp / "to-f")->inode, f->inode);
  EXPECT_EQ(base::file_info(tmp / "to-f", /*follow_link=*/false)->type, base::FileType::Link);
  EXPECT_EQ(base::file_info(tmp / "dangling", false)->type, base::FileType::Link);
  const auto gone = base::file_info(tmp / "dangling");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code(), std::errc::no_such_file_or_directory);
}

// A listing leaves out "." and "..", refuses a link when told not to follow
// one, and an open folder lists and answers from where it was opened.
TEST(FileInfo, ListsFoldersOpenOrByPath) {
  base_test::TempDir tmp;
  base_test::write_file(tmp / "d/a.wav", "a");
  fs::create_directory(tmp / "d/sub");
  fs::create_directory_symlink(tmp / "d", tmp / "link");

  const auto listing = base::list_dir(tmp / "d");
  ASSERT_TRUE(listing);
  EXPECT_TRUE(listing->complete);
  EXPECT_EQ(names(*listing), (std::vector<std::string>{"a.wav", "sub"}));
  EXPECT_TRUE(base::list_dir(tmp / "link"));
  EXPECT_FALSE(base::list_dir(tmp / "link", /*follow_link=*/false));
  EXPECT_FALSE(base::list_dir(tmp / "d/a.wav"));

  auto dir = base::OpenDir::open(tmp / "d");
  ASSERT_TRUE(dir);
  fs::rename(tmp / "d", tmp / "moved");
  const auto moved = dir->list();
  ASSERT_TRUE(moved);
  EXPECT_EQ(names(*moved), (std::vector<std::string>{"a.wav", "sub"}));
  ASSERT_TRUE(dir->info("a.wav"));
  EXPECT_EQ(dir->info("a.wav")->size, 1u);
  EXPECT_FALSE(dir->info("none"));
  EXPECT_FALSE(base::OpenDir::open(tmp / "d"));
}

}  // namespace
