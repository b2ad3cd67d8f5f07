/*
 * Starts real shell commands and checks their output, exit status and lifetime. Short scripts go
 * through run_captured, which returns both output streams and the status together. Tests that need
 * control midway start a Child, drain its pipes and then wait for it, in that order. A ChildGroup
 * passed at the start lets a test kill what was started in it.
 */
#include "base/process.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace base {
namespace {

using ::testing::HasSubstr;

// A failed start is recorded as a test failure and gives an empty run, so the caller's checks
// still execute without dereferencing an error.
CapturedRun sh(const std::string& script, std::vector<std::string> extra = {}, ChildGroup* group = nullptr) {
  // After -c and the script, the shell takes the next argument as $0. The trailing "sh" fills that
  // place, so the extra arguments begin at $1 and "$@" holds exactly those.
  std::vector<std::string> args{"-c", script, "sh"};
  args.insert(args.end(), extra.begin(), extra.end());
  auto run = run_captured("/bin/sh", args, group);
  EXPECT_TRUE(run) << run.error().display();
  return run ? *run : CapturedRun{};
}

// The state letter of /proc/<pid>/stat, or 0 when the process is gone.
char process_state(pid_t pid) {
  // If the process is gone the file does not open, the text stays empty and the search below finds
  // nothing, giving 0.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name stands in parentheses and may itself contain spaces or parentheses, so the
  // last one marks its end. In "12 (sh) S" it is at index 6 and the state at 8.
  auto close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return 0;
  return text[close + 2];
}

TEST(ProcessTest, CollectsBothStreamsAndTheExitCode) {
  CapturedRun run = sh("printf out; printf err >&2; exit 3");
  EXPECT_EQ(run.out, "out");
  EXPECT_EQ(run.err, "err");
  EXPECT_EQ(run.status.code, 3);
  EXPECT_EQ(run.status.signal, 0);
  EXPECT_FALSE(run.status.success());
  EXPECT_EQ(run.status.text(), "3");
}

TEST(ProcessTest, PassesEachArgumentUnchangedWithoutAShell) {
  // printf repeats its format for each argument, so the brackets show where each one begins and
  // ends, including the empty one.
  CapturedRun run = sh("printf '[%s]' \"$@\"", {"a b", "", "$HOME", "*", "'q\"", "; exit 9"});
  EXPECT_EQ(run.out, "[a b][][$HOME][*]['q\"][; exit 9]");
  EXPECT_TRUE(run.status.success());
}

TEST(ProcessTest, StandardInputIsTheNullDevice) {
  // cat copies its input until the end, which the null device reports at once; an inherited
  // terminal would leave it waiting.
  CapturedRun run = sh("cat; echo done");
  EXPECT_EQ(run.out, "done\n");
}

TEST(ProcessTest, InheritsNoOtherDescriptor) {
  int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  // Numbers 0 to 2 are the child's own standard streams and would be open there in any case, so
  // the check needs a higher one.
  ASSERT_GE(leaked, 3);
  std::string fd = std::to_string(leaked);
  CapturedRun run = sh("if [ -e /proc/self/fd/" + fd + " ]; then echo open; else echo closed; fi");
  ::close(leaked);
  EXPECT_EQ(run.out, "closed\n");
}

TEST(ProcessTest, DrainsBothPipesAtOnce) {
  // A reader that finished standard output before touching standard error
  // would deadlock here: the child fills the error pipe first.
  CapturedRun run = sh("head -c 1000000 /dev/zero >&2; head -c 3000000 /dev/zero; head -c 5 /dev/zero >&2");
  EXPECT_EQ(run.err.size(), 1000005u);
  EXPECT_EQ(run.out.size(), 3000000u);
  EXPECT_TRUE(run.status.success());
}

TEST(ProcessTest, ReportsTheSignalThatKilledTheChild) {
  CapturedRun run = sh("kill -9 $$");
  EXPECT_EQ(run.status.signal, 9);
  EXPECT_EQ(run.status.text(), "signal 9");
  EXPECT_FALSE(run.status.success());
}

TEST(ProcessTest, SignalsIgnoredHereAreDefaultInTheChild) {
  // An ignored signal stays ignored across exec, so unless the start resets it the shell would
  // outlive its own SIGPIPE and print "survived". The previous handling is put back after the run.
  struct sigaction ignore {}, old{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old);
  CapturedRun run = sh("kill -PIPE $$; echo survived");
  ::sigaction(SIGPIPE, &old, nullptr);
  EXPECT_EQ(run.status.text(), "signal " + std::to_string(SIGPIPE));
  EXPECT_EQ(run.out, "");
}

TEST(ProcessTest, StartFailuresCarryTheSystemError) {
  // The failure to execute comes back from start itself, not as an exit code of a child.
  auto missing = Child::start("/nonexistent/program", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "No such file or directory");

  auto bare = Child::start("no-such-program-anywhere", {});
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().display(), "No such file or directory");
}

TEST(ProcessTest, BareNamesAreFoundInPath) {
  auto run = run_captured("sh", {"-c", "echo found"});
  ASSERT_TRUE(run) << run.error().display();
  EXPECT_EQ(run->out, "found\n");
}

TEST(ProcessTest, StoppingAGroupKillsItsChildrenAndWhatTheyStarted) {
  ChildGroup group;
  // The shell starts a grandchild that holds standard output open; the drain
  // only ends once both are dead.
  auto child = Child::start("/bin/sh", {"-c", "sleep 100 & echo $!; wait"}, &group);
  ASSERT_TRUE(child) << child.error().display();
  std::string out;
  auto drained = child->drain(
      [&](std::string_view chunk) {
        out.append(chunk);
        // The pid may arrive in pieces, so the group is stopped only once the newline shows that
        // the number is complete. The stop is made from inside the drain that it brings to an end.
        if (out.find('\n') != std::string::npos) group.stop();
      },
      {});
  ASSERT_TRUE(drained);
  auto status = child->wait();
  ASSERT_TRUE(status) << status.error().display();
  EXPECT_EQ(status->text(), "signal 9");

  // The drain ends once the grandchild has closed its output, which it does
  // on its way out; it may still be running its exit for a moment.
  pid_t grandchild = std::stoi(out);
  char state = process_state(grandchild);
  // Waits at most 500 times 10 ms, about 5 seconds. A zombie counts as dead: the grandchild is not
  // this process's child, so reaping it is left to whichever process adopted it.
  for (int i = 0; i < 500 && state != 0 && state != 'Z'; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    state = process_state(grandchild);
  }
  EXPECT_TRUE(state == 0 || state == 'Z') << state;

  EXPECT_TRUE(group.stopped());
  // A stopped group stays stopped: a later start in it is refused rather than left running
  // unkilled.
  auto refused = Child::start("/bin/sh", {"-c", "exit 0"}, &group);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "stopped");
}

TEST(ProcessTest, AGroupOnlyKillsItsOwnChildren) {
  ChildGroup stopped_group, other_group;
  // exec replaces the shell with sleep, so a single process holds the pipes.
  auto doomed = Child::start("/bin/sh", {"-c", "exec sleep 100"}, &stopped_group);
  auto spared = Child::start("/bin/sh", {"-c", "sleep 0.2; echo alive"}, &other_group);
  ASSERT_TRUE(doomed && spared);
  // The spared child is still in its 0.2 second sleep or earlier, so a stop that reached too far
  // would cost it the "alive" line.
  stopped_group.stop();

  std::string out;
  ASSERT_TRUE(spared->drain([&](std::string_view c) { out.append(c); }, {}));
  auto spared_status = spared->wait();
  ASSERT_TRUE(spared_status);
  EXPECT_TRUE(spared_status->success());
  EXPECT_EQ(out, "alive\n");

  ASSERT_TRUE(doomed->drain({}, {}));
  auto doomed_status = doomed->wait();
  ASSERT_TRUE(doomed_status);
  EXPECT_EQ(doomed_status->text(), "signal 9");
}

TEST(ProcessTest, DroppingAnUnwaitedChildKillsAndReapsIt) {
  // Kept outside the block because the Child is destroyed at its end, and the pid is needed
  // afterwards.
  pid_t pid;
  {
    auto child = Child::start("/bin/sh", {"-c", "exec sleep 100"});
    ASSERT_TRUE(child);
    pid = child->pid();
  }
  errno = 0;
  // Signal 0 delivers nothing and only asks whether the pid exists. A killed but unreaped child
  // would still be found, so ESRCH proves both the kill and the reaping.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST(ProcessTest, WaitingTwiceFails) {
  auto child = Child::start("/bin/sh", {"-c", "exit 0"});
  ASSERT_TRUE(child);
  ASSERT_TRUE(child->drain({}, {}));
  ASSERT_TRUE(child->wait());
  // The status was already collected, so a second wait must return an error instead of asking
  // about a pid that may since belong to another process.
  auto again = child->wait();
  ASSERT_FALSE(again);
  EXPECT_THAT(again.error().display(), HasSubstr("reaped"));
}

}  // namespace
}  // namespace base
