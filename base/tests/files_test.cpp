#include "base/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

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

}  // namespace
