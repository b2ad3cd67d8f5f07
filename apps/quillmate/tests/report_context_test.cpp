/*
 * Covers the parts of a problem report and then the whole. The log tail is read from files with
 * set ages and contents, the system version is built from given texts, and the last test asks a
 * running shell for the report. That report has to hold counts and states but not the user's
 * paths.
 */
#include "quillmate_lib/report_context.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/shell_fixture.h"

namespace quillmate {
namespace {

namespace fs = std::filesystem;
using quillmate_test::TempDir;
using quillmate_test::write_file;

// Both ends are included; from above to gives an empty string.
std::string numbered_lines(int from, int to, const char* end = "\n") {
  std::string s;
  for (int i = from; i <= to; ++i) s += "line " + std::to_string(i) + end;
  return s;
}

// Files written one after another can get equal times, so tests that depend on age set it
// themselves.
void set_age(const fs::path& p, int seconds_ago) {
  fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::seconds(seconds_ago));
}

// The order follows the time of the last write, not the name: sorted by name, .1.log would come
// before .2.log and "older" would be first. The ending is matched with its case.
TEST(LogTail, ReadsTheProductsLogFilesOldestFirst) {
  TempDir dir;
  write_file(dir / "Velmaro Vantry.log", "live 1\nlive 2\n");
  write_file(dir / "Velmaro Vantry.1.log", "older\n");
  write_file(dir / "Velmaro Vantry.2.log", "oldest\n");
  write_file(dir / "Velmaro Vantry.txt", "not a log\n");
  write_file(dir / "Velmaro Vantry.LOG", "capitals\n");
  write_file(dir / "Other.log", "another program\n");
  set_age(dir / "Velmaro Vantry.2.log", 300);
  set_age(dir / "Velmaro Vantry.1.log", 200);
  set_age(dir / "Velmaro Vantry.log", 100);
  EXPECT_EQ(read_log_tail(dir.path(), "Velmaro Vantry", 400, 200000), "oldest\nolder\nlive 1\nlive 2");
}

TEST(LogTail, LimitsLinesAndBytes) {
  TempDir dir;
  write_file(dir / "P.log", numbered_lines(1, 500));
  auto tail = read_log_tail(dir.path(), "P", 400, 200000);
  // The last 400 of 500 lines are kept, so the first is 500 - 400 + 1 = 101.
  EXPECT_THAT(tail, testing::StartsWith("line 101\n"));
  EXPECT_THAT(tail, testing::EndsWith("\nline 500"));

  // The byte limit cuts first, so the first kept line may be partial.
  auto long_line = std::string(1990, 'x');
  std::string text;
  // Each line is 4 + 1990 + 1 = 1995 bytes, 299250 in all. The last 200000 bytes hold 100 whole
  // lines, 199500 bytes, and 500 bytes of the line before them: 101 lines.
  for (int i = 0; i < 150; ++i) text += std::to_string(1000 + i) + long_line + "\n";
  write_file(dir / "P.log", text);
  tail = read_log_tail(dir.path(), "P", 400, 200000);
  size_t lines = std::count(tail.begin(), tail.end(), '\n') + 1;
  EXPECT_EQ(lines, 101u);
  EXPECT_EQ(tail.size(), 200000u - 1);  // the final line feed is gone
}

TEST(LogTail, CrlfInvalidUtf8AndMissingFolders) {
  TempDir dir;
  // Line ends are turned into plain line feeds, and the last one is dropped.
  write_file(dir / "P.log", numbered_lines(1, 3, "\r\n"));
  EXPECT_EQ(read_log_tail(dir.path(), "P", 400, 200000), "line 1\nline 2\nline 3");

  write_file(dir / "P.log", "\xC3\xA9t\xE9\n");  // é, t, a lone byte
  EXPECT_EQ(read_log_tail(dir.path(), "P", 400, 200000), "\xC3\xA9t\xEF\xBF\xBD");
  // A character cut in two at the start of the kept bytes.
  EXPECT_EQ(read_log_tail(dir.path(), "P", 400, 4), "\xEF\xBF\xBDt\xEF\xBF\xBD");

  // A missing folder and a folder without matching files both give an empty tail, not a failure.
  EXPECT_EQ(read_log_tail(dir / "absent", "P", 400, 200000), "");
  EXPECT_EQ(read_log_tail(dir.path(), "Q", 400, 200000), "");
}

TEST(OsVersion, FromOsReleaseAndUname) {
  // PRETTY_NAME wins over NAME, which is the fallback, and quotes are optional. An empty part also
  // drops the separator.
  EXPECT_EQ(os_version_text("NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n", "Linux",
                            "6.1.0-18-amd64"),
            "Debian GNU/Linux 12 (bookworm); Linux 6.1.0-18-amd64");
  EXPECT_EQ(os_version_text("NAME=Alpine\n", "Linux", "6.6"), "Alpine; Linux 6.6");
  EXPECT_EQ(os_version_text("", "Linux", "6.6"), "Linux 6.6");
  EXPECT_EQ(os_version_text("", "", ""), "");
  // Without arguments it reads the running system, so just the kernel's name can be expected.
  EXPECT_THAT(os_version_text(), testing::HasSubstr("Linux"));
}

TEST(ReportContext, CountsAndStatesOnly) {
  quillmate_test::Shell shell;
  auto music = shell.tmp / "music";
  fs::create_directories(music);
  ASSERT_TRUE(shell("add_folder", {{"path", music.string()}, {"skip", {"a/b"}}}).ok);
  write_file(shell.app->state.log_dir / "Velmaro Vantry.log", "hello\r\n");

  auto r = shell("report_context");
  ASSERT_TRUE(r.ok) << r.value;
  // The ordered type keeps the keys as they were written, so the list below checks their order
  // too.
  auto c = nlohmann::ordered_json::parse(r.value);
  std::vector<std::string> keys;
  for (auto it = c.begin(); it != c.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"arch", "context", "log", "os", "osVersion", "vantryId", "version"}));
  EXPECT_EQ(c["arch"], "x86_64");
  EXPECT_EQ(c["os"], "linux");
  EXPECT_EQ(c["log"], "hello");
  EXPECT_EQ(c["version"], "0.1.5");
  // No link was put into the peer cell, so there is no id yet.
  EXPECT_TRUE(c["vantryId"].is_null());
  auto folder = c["context"]["folders"][0];
  // The scan time depends on how far the worker has got, so it is copied from the reply. Excludes
  // are given as a number; one of the six is the skip passed above.
  EXPECT_EQ(folder.dump(), R"({"audioFiles":0,"excludes":6,"lastScanAt":)" + folder["lastScanAt"].dump() +
                               R"(,"onlineOnly":0,"state":"ok"})");
  EXPECT_EQ(c["context"]["phones"].dump(), R"({"connected":0,"error":null,"meeting":"connecting"})");
  EXPECT_EQ(c["context"]["songs"], 0);
  EXPECT_EQ(c["context"]["versions"], 0);
  EXPECT_EQ(c["context"]["processing"].begin().key(), "done");
  EXPECT_EQ(r.value.find(music.string()), std::string::npos);  // no paths
}

}  // namespace
}  // namespace quillmate
