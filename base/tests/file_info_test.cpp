/*
 * Runs the path queries, folder listings and exclusive file creation of base/files.h against real
 * files. Each test fills its own temporary folder with files, folders and links, then checks what
 * the calls report about them. Results test true on success and otherwise carry an error, which is
 * compared by its system code where the exact cause matters.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/files.h"
#include "support/test_files.h"

namespace {

namespace fs = std::filesystem;

// Sorted because a folder yields its entries in no fixed order, while the tests compare against a
// fixed list.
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
  // The target is never created; making a symbolic link does not check that it exists.
  fs::create_symlink(tmp / "gone", tmp / "dangling");

  const auto f = base::file_info(tmp / "f");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->type, base::FileType::Regular);
  EXPECT_EQ(f->size, 5u);
  EXPECT_FALSE(f->executable);
  EXPECT_GT(f->mtime_ms, 0);
  EXPECT_EQ(base::file_info(tmp / "d")->type, base::FileType::Directory);
  // Equal inode numbers show that the link was followed to f itself.
  EXPECT_EQ(base::file_info(tmp / "to-f")->inode, f->inode);
  EXPECT_EQ(base::file_info(tmp / "to-f", /*follow_link=*/false)->type, base::FileType::Link);
  // A dangling link can only be described as a link. Followed, as in the next call, it fails
  // because the target is missing.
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
  // Makes one level only, so d must already exist; writing d/a.wav above brought it about.
  fs::create_directory(tmp / "d/sub");
  fs::create_directory_symlink(tmp / "d", tmp / "link");

  const auto listing = base::list_dir(tmp / "d");
  ASSERT_TRUE(listing);
  EXPECT_TRUE(listing->complete);
  EXPECT_EQ(names(*listing), (std::vector<std::string>{"a.wav", "sub"}));
  EXPECT_TRUE(base::list_dir(tmp / "link"));
  EXPECT_FALSE(base::list_dir(tmp / "link", /*follow_link=*/false));
  EXPECT_FALSE(base::list_dir(tmp / "d/a.wav"));
  EXPECT_FALSE(base::visit_dir(tmp / "d/a.wav", [](std::string_view, base::FileType) {}));

  // Visiting sees what listing sees, name and type.
  const auto visited = [](auto&& visit) {
    std::vector<std::pair<std::string, base::FileType>> seen;
    const auto complete = visit([&](std::string_view name, base::FileType type) { seen.emplace_back(name, type); });
    EXPECT_TRUE(complete && *complete);
    // Pairs sort by name first, so the order matches the expected list whatever order the visitor
    // saw.
    std::sort(seen.begin(), seen.end());
    return seen;
  };
  const std::vector<std::pair<std::string, base::FileType>> expected{{"a.wav", base::FileType::Regular},
                                                                      {"sub", base::FileType::Directory}};
  EXPECT_EQ(visited([&](const base::EntryVisitor& v) { return base::visit_dir(tmp / "d", v); }), expected);

  auto dir = base::OpenDir::open(tmp / "d");
  ASSERT_TRUE(dir);
  // The open handle refers to the folder, not to its path, so it must keep answering after the
  // rename. The old path no longer leads anywhere, which is why opening it again at the end fails.
  fs::rename(tmp / "d", tmp / "moved");
  const auto moved = dir->list();
  ASSERT_TRUE(moved);
  EXPECT_EQ(names(*moved), (std::vector<std::string>{"a.wav", "sub"}));
  EXPECT_EQ(visited([&](const base::EntryVisitor& v) { return dir->visit(v); }), expected);
  ASSERT_TRUE(dir->info("a.wav"));
  EXPECT_EQ(dir->info("a.wav")->size, 1u);
  EXPECT_FALSE(dir->info("none"));
  EXPECT_FALSE(base::OpenDir::open(tmp / "d"));
}

}  // namespace

// A new file is made only where nothing is: an existing file, a link and a
// dangling link are all left as they were.
TEST(NewFile, MadeOnlyWhereNothingIs) {
  base_test::TempDir tmp;
  base_test::write_file(tmp / "old", "old");
  fs::create_symlink(tmp / "old", tmp / "link");
  fs::create_symlink(tmp / "gone", tmp / "dangling");
  for (const char* name : {"old", "link", "dangling"}) {
    SCOPED_TRACE(name);
    const auto made = base::NewFile::create(tmp / name);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().code(), std::errc::file_exists);
  }
  EXPECT_EQ(base_test::read_file(tmp / "old"), "old");
  // This would be true if creating "dangling" had gone through the link and made its target.
  EXPECT_FALSE(fs::exists(tmp / "gone"));

  auto made = base::NewFile::create(tmp / "new");
  ASSERT_TRUE(made) << made.error().display();
  ASSERT_TRUE(made->write_all("fresh bytes"));
  ASSERT_TRUE(made->sync());
  ASSERT_TRUE(made->close());
  EXPECT_TRUE(made->close());  // closing twice is no error
  EXPECT_EQ(base_test::read_file(tmp / "new"), "fresh bytes");
  // Read and write for the owner alone. The comparison also needs mode to hold just the permission
  // bits, without the file type.
  EXPECT_EQ(base::file_info(tmp / "new")->mode, 0600u);
}
