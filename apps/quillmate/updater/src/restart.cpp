#include "quillmate_updater/restart.h"

#include <linux/close_range.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/files.h"

namespace quillmate_updater {

base::Error restart(const std::function<void()>& shutdown, const std::filesystem::path& program) {
  // Read before shutting down: after that nothing should be able to fail.
  const std::string cmdline = base::read_text_file("/proc/self/cmdline").value_or("");
  std::vector<std::string> args;
  for (std::size_t start = 0; start < cmdline.size();) {
    auto end = cmdline.find('\0', start);
    if (end == std::string::npos) end = cmdline.size();
    args.push_back(cmdline.substr(start, end - start));
    start = end + 1;
  }
  if (args.empty()) args.emplace_back();
  args[0] = program.string();

  if (shutdown) shutdown();

  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Marked rather than closed, so that a failed exec leaves the process whole.
  ::close_range(3, ~0u, CLOSE_RANGE_CLOEXEC);
  ::execv(program.c_str(), argv.data());
  return base::system_error(errno).context("restarting " + program.string());
}

}  // namespace quillmate_updater
