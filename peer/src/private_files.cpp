#include "private_files.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace peer {

namespace {

base::Status write_all(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(base::system_error(errno));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace

base::Status create_private_dirs(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  std::vector<std::filesystem::path> missing;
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
  if (written && ::fsync(fd) != 0) written = base::fail(base::system_error(errno));
  if (::close(fd) != 0 && written) written = base::fail(base::system_error(errno));
  if (!written) ::unlink(path.c_str());
  return written;
}

base::Status create_private_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::fail(base::system_error(errno));
  ::close(fd);
  return {};
}

base::Result<std::string> read_whole_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::fail(base::system_error(errno));
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      explicit_bzero(buf, sizeof buf);
      return base::fail(base::system_error(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // The file may hold a key: leave no copy on the stack.
  explicit_bzero(buf, sizeof buf);
  return out;
}

}  // namespace peer
