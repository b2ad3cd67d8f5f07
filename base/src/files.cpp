/*
 * Opens, reads, writes and renames files through POSIX calls, with failures returned as system
 * errors. RegularFile and NewFile each own one descriptor, which moves with the object and is
 * closed by the destructor. The read and write loops carry on after short transfers and
 * interrupted calls. Whole-file reads into text or bytes go through read_rest, and
 * write_file_atomically combines write_file with rename_file.
 */
#include "base/files.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace base {

// A folder that already exists is not an error.
Status create_directories(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(system_error(ec));
  return {};
}

// Follows links; an error, such as a missing file or a folder that can't be searched, counts as
// false.
bool regular_file_exists(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec);
}

namespace {

// O_NONBLOCK keeps a FIFO from blocking the open; it changes nothing for
// regular files.
constexpr int kReadFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

}  // namespace

Result<RegularFile> RegularFile::open(const std::filesystem::path& p) {
  const int fd = ::open(p.c_str(), kReadFlags);
  if (fd < 0) return fail(system_error(errno));
  return of_descriptor(fd);
}

Result<RegularFile> RegularFile::open_without_links(const std::filesystem::path& p) {
  // A bare name such as "a.txt" has no parent path, so the current folder is opened instead.
  const std::filesystem::path folder = p.has_parent_path() ? p.parent_path() : ".";
  // O_NOFOLLOW refuses a link in the last component only: the folder is
  // opened on its own, and the file inside it.
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return fail(system_error(errno));
  const int fd = ::openat(dir, p.filename().c_str(), kReadFlags | O_NOFOLLOW);
  // Kept before the close below, which may overwrite errno.
  const int err = errno;
  ::close(dir);
  if (fd < 0) return fail(system_error(err));
  return of_descriptor(fd);
}

Result<RegularFile> RegularFile::of_descriptor(int fd) {
  // Takes ownership of fd before the checks, so each failing return closes it through the
  // destructor.
  RegularFile file(fd, 0);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(system_error(errno));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  // The size at opening time; it isn't refreshed if the file grows or shrinks later.
  file.size_ = static_cast<uint64_t>(st.st_size);
  return file;
}

// The moved-from object is left with -1, so the descriptor is closed once.
RegularFile::RegularFile(RegularFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(other.size_) {}

RegularFile::~RegularFile() {
  if (fd_ >= 0) ::close(fd_);
}

// Reads at an absolute offset without moving the file position. A count below length means the
// file ended: asking for 8 bytes at offset 6 of a 10-byte file returns 4.
Result<size_t> RegularFile::read_at(uint8_t* out, size_t length, uint64_t offset) const {
  size_t done = 0;
  while (done < length) {
    const ssize_t n = ::pread(fd_, out + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(system_error(errno));
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

Status RegularFile::read_exact_at(uint8_t* out, size_t length, uint64_t offset) const {
  const size_t got = VANTRY_TRY(read_at(out, length, offset));
  if (got < length) return fail("unexpected end of file");
  return {};
}

namespace {

template <class Out>
Status read_rest(int fd, Out& out) {
  char buffer[1 << 16];
  struct stat st {};
  // The size is only a hint for the reservation. Files under /proc may report 0 and a file may
  // grow meanwhile, so the loop goes on until read returns 0.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(out.size() + static_cast<size_t>(st.st_size));
  Status done;
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      // Leaves the loop rather than returning, so the buffer is wiped on failure too.
      done = fail(system_error(errno));
      break;
    }
    if (got == 0) break;
    out.insert(out.end(), buffer, buffer + got);
  }
  // Unlike a plain memset of a buffer about to go out of scope, this can't be optimised away.
  explicit_bzero(buffer, sizeof buffer);
  return done;
}

template <class Out>
Result<Out> read_whole(const std::filesystem::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(system_error(errno));
  Out out;
  const Status read = read_rest(fd, out);
  ::close(fd);
  if (!read) return fail(read.error());
  return out;
}

}  // namespace

Status read_to_end(int fd, std::string& out) { return read_rest(fd, out); }
Status read_to_end(int fd, std::vector<uint8_t>& out) { return read_rest(fd, out); }
Result<std::string> read_text_file(const std::filesystem::path& p) { return read_whole<std::string>(p); }
Result<std::vector<uint8_t>> read_file(const std::filesystem::path& p) { return read_whole<std::vector<uint8_t>>(p); }

// Overwrites in place: the old content is gone once the file is open, and a failed write leaves a
// partial file. The mode applies only to a newly created file and is narrowed by the umask.
Status write_file(const std::filesystem::path& p, std::span<const uint8_t> bytes) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail(system_error(errno));
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t put = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) {
      const int err = errno;
      ::close(fd);
      return fail(system_error(err));
    }
    done += static_cast<size_t>(put);
  }
  // Some file systems, NFS among them, report a failed write only at close.
  if (::close(fd) != 0) return fail(system_error(errno));
  return {};
}

Status write_file(const std::filesystem::path& p, std::string_view text) {
  return write_file(p, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

Result<NewFile> NewFile::create(const std::filesystem::path& p, unsigned mode) {
  // O_EXCL makes this fail when the name exists in any form, a dangling link included.
  const int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return fail(system_error(errno));
  return NewFile(fd);
}

NewFile::NewFile(NewFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

NewFile::~NewFile() {
  if (fd_ >= 0) ::close(fd_);
}

Status NewFile::write_all(std::string_view bytes) const {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(system_error(errno));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

Status NewFile::sync() const {
  if (::fsync(fd_) != 0) return fail(system_error(errno));
  return {};
}

Status NewFile::close() {
  if (fd_ < 0) return {};
  // The descriptor is given up before the result is known, as Linux releases it even when close
  // fails. The destructor then has nothing to close, and a second call returns success.
  if (::close(std::exchange(fd_, -1)) != 0) return fail(system_error(errno));
  return {};
}

Status rename_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(system_error(errno));
  return {};
}

// Readers of p see either the old content or the new, since rename replaces the name in one step.
// Both paths must be on the same file system, or the rename fails.
Status write_file_atomically(const std::filesystem::path& tmp, const std::filesystem::path& p,
                             std::span<const uint8_t> bytes) {
  if (auto written = write_file(tmp, bytes); !written) return written;
  return rename_file(tmp, p);
}

}  // namespace base
