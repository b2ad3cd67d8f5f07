/*
 * Reads a descriptor or a path to its end into a string or byte vector, with one template doing
 * the work for both.
 */
#include "base/whole_file.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace base {
namespace {

template <class Out>
Status read_rest(int fd, Out& out) {
  char buffer[1 << 16];
  struct stat st {};
  // The size is only a hint for the allocation; the loop reads until read() returns 0, so a file
  // that grows is still read on.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(out.size() + static_cast<size_t>(st.st_size));
  Status done;
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      done = fail(system_error(errno));
      break;
    }
    if (got == 0) break;
    // Appends: what out held stays, and a later error leaves the bytes read so far.
    out.insert(out.end(), buffer, buffer + got);
  }
  // A plain memset of a dying buffer could be optimized away.
  explicit_bzero(buffer, sizeof buffer);
  return done;
}

}  // namespace

Status read_to_end(int fd, std::string& out) { return read_rest(fd, out); }
Status read_to_end(int fd, std::vector<uint8_t>& out) { return read_rest(fd, out); }

Result<std::string> read_text_file(const std::filesystem::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(system_error(errno));
  std::string text;
  const Status read = read_to_end(fd, text);
  ::close(fd);
  if (!read) return fail(read.error());
  return text;
}

}  // namespace base
