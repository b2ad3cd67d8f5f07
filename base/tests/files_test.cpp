#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>

#include "support/test_files.h"

namespace {

// Larger than the read buffer, with every byte value, so a chunk boundary
// or a NUL that ended a read would show.
std::string every_byte(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>(i * 7 % 256);
  return s;
}

TEST(WholeFile, TextBytesAndAnOpenFileReadTheSame) {
  base_test::TempDir tmp;
  const std::string text = every_byte(200'000);
  ASSERT_TRUE(base::write_file(tmp / "f", std::string_view(text)));
  EXPECT_EQ(base::read_text_file(tmp / "f"), text);
  EXPECT_EQ(base::read_file(tmp / "f"), std::vector<uint8_t>(text.begin(), text.end()));

  // From where the descriptor stands, appended to what is there.
  const int fd = ::open((tmp / "f").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::lseek(fd, 100'000, SEEK_SET), 100'000);
  std::string out = "head:";
  EXPECT_TRUE(base::read_to_end(fd, out));
  ::close(fd);
  EXPECT_EQ(out, "head:" + text.substr(100'000));

  ASSERT_TRUE(base::write_file(tmp / "empty", std::string_view()));
  EXPECT_EQ(base::read_text_file(tmp / "empty"), "");
  // Files that report no size still read to their end.
  EXPECT_FALSE(base::read_text_file("/proc/self/cmdline")->empty());
}

TEST(WholeFile, FailuresAreTheSystemsErrors) {
  base_test::TempDir tmp;
  const auto missing = base::read_text_file(tmp / "none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), std::errc::no_such_file_or_directory);
  const auto folder = base::read_text_file(tmp.path());  // opens, but does not read
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().code(), std::errc::is_a_directory);
  std::string out;
  EXPECT_EQ(base::read_to_end(-1, out).error().code(), std::errc::bad_file_descriptor);
}

// A file in a folder the program made, opened without following a link
// planted as the file or as that folder; the folders above may be links.
TEST(RegularFileWithoutLinks, RefusesALinkAsTheFileOrItsFolder) {
  base_test::TempDir tmp;
  namespace fs = std::filesystem;
  base_test::write_file(tmp / "outside" / "secret.m4a", "secret");
  base_test::write_file(tmp / "cache" / "listen" / "k.m4a", "copy");
  fs::create_symlink(tmp / "outside" / "secret.m4a", tmp / "cache" / "listen" / "link.m4a");
  fs::create_symlink("k.m4a", tmp / "cache" / "listen" / "relative.m4a");
  fs::create_symlink(tmp / "outside", tmp / "cache" / "swapped");
  fs::create_symlink(tmp / "cache", tmp / "cache-link");
  fs::create_directory(tmp / "cache" / "listen" / "folder.m4a");
  ASSERT_EQ(::mkfifo((tmp / "cache" / "listen" / "fifo.m4a").c_str(), 0600), 0);

  struct Case {
    fs::path path;
    std::string bytes;           // what it reads, when it opens
    std::optional<std::errc> code = std::nullopt;
    std::string text = "";
  };
  const std::vector<Case> cases = {
      {tmp / "cache" / "listen" / "k.m4a", "copy"},
      {tmp / "cache-link" / "listen" / "k.m4a", "copy"},
      {tmp / "cache" / "listen" / "link.m4a", "", std::errc::too_many_symbolic_link_levels},
      {tmp / "cache" / "listen" / "relative.m4a", "", std::errc::too_many_symbolic_link_levels},
      {tmp / "cache" / "swapped" / "secret.m4a", "", std::errc::not_a_directory},
      {tmp / "cache" / "listen" / "none.m4a", "", std::errc::no_such_file_or_directory},
      {tmp / "cache" / "listen" / "folder.m4a", "", std::nullopt, "not a regular file"},
      {tmp / "cache" / "listen" / "fifo.m4a", "", std::nullopt, "not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto file = base::RegularFile::open_without_links(c.path);
    if (c.code || !c.text.empty()) {
      ASSERT_FALSE(file);
      if (c.code) {
        EXPECT_EQ(file.error().code(), *c.code);
      }
      if (!c.text.empty()) {
        EXPECT_EQ(file.error().display(), c.text);
      }
      continue;
    }
    ASSERT_TRUE(file) << file.error().display();
    std::string out;
    ASSERT_TRUE(base::read_to_end(file->fd(), out));
    EXPECT_EQ(out, c.bytes);
    EXPECT_EQ(file->size(), c.bytes.size());
  }
  // The plain open follows them.
  EXPECT_TRUE(base::RegularFile::open(tmp / "cache" / "listen" / "link.m4a"));
}

}  // namespace
