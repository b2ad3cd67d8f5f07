#include "base/private_files.h"

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "base/files.h"
#include "base/whole_file.h"

namespace base {

namespace {

// An existing secret that group or others may read or change (left so by an
// older version, a copy, a restore) is taken back to 0600 before it is used;
// when that isn't possible it isn't used at all.
Status keep_private(int fd, const std::filesystem::path& path) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail(system_error(errno));
  if (!S_ISREG(st.st_mode)) return fail(fmt::format("{} is not a regular file", path.string()));
  if ((st.st_mode & 07777) == 0600) return {};
  if (::fchmod(fd, 0600) != 0)
    return fail(Error(fmt::format("{} is open to other users and couldn't be made private", path.string()))
                          .with_cause(system_error(errno)));
  return {};
}

// SQLite's journal files beside a database; links are left to the caller.
Status keep_journal_private(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return errno == ENOENT || errno == ELOOP ? Status() : fail(system_error(errno));
  Status kept = keep_private(fd, path);
  ::close(fd);
  return kept;
}

}  // namespace

Status create_private_dirs(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  std::vector<std::filesystem::path> missing;
  for (std::filesystem::path p = dir; !p.empty(); p = p.parent_path()) {
    struct stat st;
    if (::stat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return fail(system_error(ENOTDIR));
      break;
    }
    if (errno != ENOENT) return fail(system_error(errno));
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return fail(system_error(errno));
  }
  return {};
}

Result<std::filesystem::path> make_private_temp_dir(const std::filesystem::path& parent, std::string_view prefix) {
  std::string pattern = (parent / (std::string(prefix) + "XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) return fail(system_error(errno));
  return std::filesystem::path(pattern);
}

Status write_private_file(const std::filesystem::path& path, std::string_view bytes) {
  // A fresh, exclusive create never opens an existing file or follows a link.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(system_error(errno));
  NewFile file = VANTRY_TRY(NewFile::create(path, 0600));
  Status written = file.write_all(bytes);
  if (written) written = file.sync();
  if (Status closed = file.close(); !closed && written) written = closed;
  if (!written) ::unlink(path.c_str());
  return written;
}

Status create_private_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(system_error(errno));
  Status kept = keep_private(fd, path);
  ::close(fd);
  VANTRY_CHECK(kept);
  for (const char* suffix : {"-wal", "-shm"}) VANTRY_CHECK(keep_journal_private(path.string() + suffix));
  return {};
}

Result<std::string> read_private_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(system_error(errno));
  if (auto kept = keep_private(fd, path); !kept) {
    ::close(fd);
    return fail(kept.error());
  }
  std::string out;
  const Status read = read_to_end(fd, out);
  ::close(fd);
  if (!read) return fail(read.error());
  return out;
}

}  // namespace base
