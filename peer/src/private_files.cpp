/*
 * Creates, writes and reads files that only their owner may use. Modes are checked and changed on
 * the open descriptor, not on the path, so the file that was checked is the one then used. New
 * files get 0600 and new directories 0700, and existing files are brought to 0600 by keep_private
 * before their content is read. System failures come back as a base::Status or Result built from
 * errno.
 */
#include "private_files.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/files.h"

namespace peer {

namespace {

base::Status write_all(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // write may take fewer bytes than asked, so the loop goes on from done; an interrupted call is
    // simply repeated.
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(base::system_error(errno));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

// An existing secret that group or others may read or change (left so by an
// older version, a copy, a restore) is taken back to 0600 before it is used;
// when that isn't possible it isn't used at all.
base::Status keep_private(int fd, const std::filesystem::path& path) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return base::fail(base::system_error(errno));
  if (!S_ISREG(st.st_mode)) return base::fail(fmt::format("{} is not a regular file", path.string()));
  // The mask keeps the setuid, setgid and sticky bits in the comparison, so only a plain 0600
  // passes: 0644 and 04600 both go on to fchmod.
  if ((st.st_mode & 07777) == 0600) return {};
  if (::fchmod(fd, 0600) != 0)
    return base::fail(base::Error(fmt::format("{} is open to other users and couldn't be made private", path.string()))
                          .with_cause(base::system_error(errno)));
  return {};
}

// SQLite's journal files beside a database; links are left to the caller.
base::Status keep_journal_private(const std::string& path) {
  // O_NONBLOCK keeps the open from hanging on a FIFO, which keep_private then refuses. ELOOP is
  // what O_NOFOLLOW gives for a link.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return errno == ENOENT || errno == ELOOP ? base::Status() : base::fail(base::system_error(errno));
  base::Status kept = keep_private(fd, path);
  ::close(fd);
  return kept;
}

}  // namespace

base::Status create_private_dirs(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  std::vector<std::filesystem::path> missing;
  // Climbs to the nearest existing ancestor. For /a/b/c with only /a present, missing becomes
  // /a/b/c, /a/b, and the reverse walk below creates /a/b first.
  for (std::filesystem::path p = dir; !p.empty(); p = p.parent_path()) {
    struct stat st;
    if (::stat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return base::fail(base::system_error(ENOTDIR));
      break;
    }
    if (errno != ENOENT) return base::fail(base::system_error(errno));
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // EEXIST is accepted because another process may have made the directory since the stat.
    // Directories that already existed keep their mode.
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return base::fail(base::system_error(errno));
  }
  return {};
}

base::Status write_private_file(const std::filesystem::path& path, std::string_view bytes) {
  // A fresh, exclusive create never opens an existing file or follows a link.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::fail(base::system_error(errno));
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::fail(base::system_error(errno));
  base::Status written = write_all(fd, bytes);
  // Each step runs its error report only while written is still good, so the first failure is the
  // one returned. close runs in either case, and a failed write leaves no partial file under path.
  if (written && ::fsync(fd) != 0) written = base::fail(base::system_error(errno));
  if (::close(fd) != 0 && written) written = base::fail(base::system_error(errno));
  if (!written) ::unlink(path.c_str());
  return written;
}

base::Status create_private_file(const std::filesystem::path& path) {
  // Without O_EXCL or O_TRUNC an existing file is opened with its content intact, and the mode
  // argument counts only for a new one; hence the keep_private call.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::fail(base::system_error(errno));
  base::Status kept = keep_private(fd, path);
  ::close(fd);
  VANTRY_CHECK(kept);
  for (const char* suffix : {"-wal", "-shm"}) VANTRY_CHECK(keep_journal_private(path.string() + suffix));
  return {};
}

base::Result<std::string> read_whole_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::fail(base::system_error(errno));
  if (auto kept = keep_private(fd, path); !kept) {
    ::close(fd);
    return base::fail(kept.error());
  }
  std::string out;
  const base::Status read = base::read_to_end(fd, out);
  ::close(fd);
  if (!read) return base::fail(read.error());
  return out;
}

}  // namespace peer
