/*
 * Tests restart in a forked child, because success replaces the calling process with the new
 * program. A small shell script stands in for the program and writes what it received to files,
 * which the parent reads after waiting for the child. Where restart returns instead, the child
 * reports through its exit code.
 */
#include "quillmate_updater/restart.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace quillmate_updater {
namespace {

using updater_test::TempDir;

// The kernel puts a NUL after each argument, so splitting at NUL also keeps empty arguments.
std::vector<std::string> own_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> out;
  for (std::size_t start = 0; start < all.size();) {
    auto end = all.find('\0', start);
    out.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

TEST(Restart, ShutsDownThenStartsTheProgramWithTheSameArguments) {
  TempDir dir;
  auto program = dir / "quillmate";
  // Records its arguments and which descriptors it inherited above 2.
  updater_test::write_file(program, "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > \"$RESTART_OUT\"\n"
                                    "ls /proc/self/fd > \"$RESTART_OUT.fds\"\n");
  std::filesystem::permissions(program, std::filesystem::perms(0755));
  auto out = dir / "args";
  auto marker = dir / "shutdown";
  int null_fd = ::open("/dev/null", O_RDONLY);
  // F_DUPFD picks the lowest free descriptor from 100 up. The copy would survive an exec, so its
  // absence from the script's listing shows that restart closed it.
  int leaked = ::fcntl(null_fd, F_DUPFD, 100);  // without close-on-exec
  ::close(null_fd);
  ASSERT_GE(leaked, 100);

  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child leaves through _exit, so it never goes on to run the parent's checks or the
  // remaining tests.
  if (pid == 0) {
    ::setenv("RESTART_OUT", out.c_str(), 1);
    // Reaching the next line means that the program was not started; an error with text then gives
    // exit code 3.
    auto error = restart([&] { updater_test::write_file(marker, "done"); }, program);
    ::_exit(error.display().empty() ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ::close(leaked);
  // The exit code has a meaning only if the child exited by itself and was not ended by a signal.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(updater_test::read_file(marker), "done");

  std::string expected;
  auto args = own_arguments();
  // Starts at 1 because the script's "$@" leaves out the program name. Its echo adds the line feed
  // after each argument.
  for (std::size_t i = 1; i < args.size(); ++i) expected += args[i] + "\n";
  EXPECT_EQ(updater_test::read_file(out), expected);
  // Only standard input, output and error (and the listing's own) are open.
  std::string fds = updater_test::read_file(out.string() + ".fds");
  EXPECT_EQ(fds.find(std::to_string(leaked) + "\n"), std::string::npos) << fds;
}

TEST(Restart, ReportsAProgramThatCannotStart) {
  TempDir dir;
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The error exists only in the child's memory, so the child compares the text itself and
    // passes on just 0 or 4.
    auto error = restart({}, dir / "missing");
    bool ok = error.display() == "restarting " + (dir / "missing").string() + ": No such file or directory";
    ::_exit(ok ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace quillmate_updater
