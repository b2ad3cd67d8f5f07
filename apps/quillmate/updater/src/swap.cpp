/*
 * Moves each top-level entry of a staged folder into the install folder by renaming, and puts back
 * the finished steps in reverse if one fails. Existing entries are exchanged with the new ones
 * where the file system can do that, and otherwise go through a side folder inside the staged one.
 * On success the replaced entries are left in the staged folder for the caller. Installed entries
 * with no staged counterpart stay untouched.
 */
#include "swap.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

namespace quillmate_updater {
namespace {

constexpr char kAside[] = ".quillmate-old";

struct Dir {
  int fd = -1;
  explicit Dir(const std::filesystem::path& p) : fd(::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
  ~Dir() {
    if (fd >= 0) ::close(fd);
  }
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
};

// The list is complete before any rename, so the folder isn't being read while it changes; sorting
// makes the order repeatable.
base::Result<std::vector<std::string>> entries(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  if (ec) return base::fail(base::system_error(ec).context("reading " + dir.string()));
  std::sort(names.begin(), names.end());
  return names;
}

enum class Done { Exchanged, Added, Replaced };
struct Step {
  std::string name;
  Done done;
};

// Links aren't followed, so a dangling one counts as present and is exchanged like any other
// entry.
bool exists_at(int dir, const std::string& name) {
  struct stat st;
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace

base::Status swap_in(const std::filesystem::path& staged, const std::filesystem::path& install_dir) {
  auto names = VANTRY_TRY(entries(staged));
  // Keeps the side folder's name free, so it can't collide with an entry of the update.
  for (const auto& n : names)
    if (n.rfind(".quillmate-", 0) == 0) return base::fail(fmt::format("the update may not hold \"{}\"", n));
  Dir from(staged), to(install_dir);
  if (from.fd < 0 || to.fd < 0) return base::fail(base::system_error(errno).context("opening the program's folder"));

  std::vector<Step> steps;
  int aside = -1;  // folder inside `staged` for old entries when names can't be exchanged
  // The new entry leaves first, because its name must be free before the old one returns from the
  // side folder.
  auto undo = [&] {
    for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
      const char* n = it->name.c_str();
      if (it->done == Done::Exchanged) {
        ::renameat2(from.fd, n, to.fd, n, RENAME_EXCHANGE);
      } else {
        ::renameat(to.fd, n, from.fd, n);
        if (it->done == Done::Replaced) ::renameat(aside, n, to.fd, n);
      }
    }
    if (aside >= 0) ::close(aside);
  };
  // `err` is passed by value because the renames in undo may overwrite errno.
  auto failed = [&](int err, const std::string& name) {
    undo();
    return base::fail(base::system_error(err).context(fmt::format("putting \"{}\" in place", name)));
  };

  for (const auto& name : names) {
    const char* n = name.c_str();
    if (!exists_at(to.fd, name)) {
      // Fails instead of overwriting if an entry of that name has appeared since the check.
      if (::renameat2(from.fd, n, to.fd, n, RENAME_NOREPLACE) != 0) return failed(errno, name);
      steps.push_back({name, Done::Added});
      continue;
    }
    if (::renameat2(from.fd, n, to.fd, n, RENAME_EXCHANGE) == 0) {
      steps.push_back({name, Done::Exchanged});
      continue;
    }
    // These errors mean exchanging isn't supported here; others are real failures.
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return failed(errno, name);
    if (aside < 0) {
      if (::mkdirat(from.fd, kAside, 0700) != 0) return failed(errno, name);
      aside = ::openat(from.fd, kAside, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (aside < 0) return failed(errno, name);
    }
    if (::renameat(to.fd, n, aside, n) != 0) return failed(errno, name);
    // Between these two renames the name is missing from the install folder. If the second fails,
    // the old entry is put back here, because undo only knows recorded steps.
    if (::renameat(from.fd, n, to.fd, n) != 0) {
      int err = errno;
      ::renameat(aside, n, to.fd, n);
      return failed(err, name);
    }
    steps.push_back({name, Done::Replaced});
  }
  if (aside >= 0) ::close(aside);
  return {};
}

}  // namespace quillmate_updater
