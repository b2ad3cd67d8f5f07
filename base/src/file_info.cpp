/*
 * Reads file metadata and folder entries through POSIX calls and folds them into the program's own
 * types. Each listing opens a descriptor of its own and hands it to visit_fd, which closes it on
 * every path. OpenDir holds on to one folder and reopens "." through it, so it keeps to that
 * folder even when its path is renamed.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <utility>

#include "base/files.h"

namespace base {
namespace {

// Clamps at both ends: times before 1970 become 0 and those too large for milliseconds INT64_MAX.
// 12 s and 345678901 ns give 12345.
int64_t millis_since_epoch(const timespec& t) {
  if (t.tv_sec < 0) return 0;
  if (t.tv_sec >= INT64_MAX / 1000) return INT64_MAX;
  return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

FileInfo info_of(const struct stat& st) {
  FileInfo info;
  info.type = S_ISREG(st.st_mode) ? FileType::Regular
              : S_ISDIR(st.st_mode) ? FileType::Directory
              : S_ISLNK(st.st_mode) ? FileType::Link
                                    : FileType::Other;
  info.size = static_cast<uint64_t>(st.st_size);
  info.mtime_ms = millis_since_epoch(st.st_mtim);
  info.device = static_cast<uint64_t>(st.st_dev);
  info.inode = static_cast<uint64_t>(st.st_ino);
  // True when owner, group or others have an execute bit, which doesn't mean that this process may
  // run the file.
  info.executable = (st.st_mode & 0111) != 0;
  info.mode = st.st_mode & 07777;
  return info;
}

FileType entry_type(unsigned char d_type) {
  switch (d_type) {
    case DT_REG: return FileType::Regular;
    case DT_DIR: return FileType::Directory;
    case DT_LNK: return FileType::Link;
    // Some file systems don't report a type here; the caller has to ask for it separately.
    case DT_UNKNOWN: return FileType::Unknown;
    default: return FileType::Other;
  }
}

// Visits the entries of the folder open at `fd` and closes it; whether the
// reading ended without an error.
Result<bool> visit_fd(int fd, const EntryVisitor& visit) {
  // On success the stream owns fd and closedir closes it; on failure fd is still ours to close.
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    const int error = errno;
    ::close(fd);
    return fail(system_error(error));
  }
  bool complete = true;
  while (true) {
    // readdir returns null both at the end and on an error, and only errno tells them apart. It is
    // cleared each time round because visit may have changed it.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (!entry) {
      complete = errno == 0;
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    visit(name, entry_type(entry->d_type));
  }
  ::closedir(dir);
  return complete;
}

// A read error midway still returns the entries found so far, with complete set to false.
Result<DirListing> list_fd(int fd) {
  DirListing listing;
  listing.complete = VANTRY_TRY(visit_fd(fd, [&](std::string_view name, FileType type) {
    listing.entries.push_back(DirEntry{std::string(name), type});
  }));
  return listing;
}

}  // namespace

// Only a hint, so its result is ignored; a length of 0 means up to the end of the file.
void RegularFile::expect_sequential_read() const { ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL); }

Result<FileInfo> file_info(const std::filesystem::path& p, bool follow_link) {
  struct stat st {};
  if ((follow_link ? ::stat(p.c_str(), &st) : ::lstat(p.c_str(), &st)) != 0) return fail(system_error(errno));
  return info_of(st);
}

Result<DirListing> list_dir(const std::filesystem::path& dir, bool follow_link) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow_link ? 0 : O_NOFOLLOW));
  if (fd < 0) return fail(system_error(errno));
  return list_fd(fd);
}

Result<bool> visit_dir(const std::filesystem::path& dir, const EntryVisitor& visit) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(system_error(errno));
  return visit_fd(fd, visit);
}

Result<OpenDir> OpenDir::open(const std::filesystem::path& dir) {
  // An O_PATH descriptor can't be read from, which is why list and visit open "." anew. Each then
  // also starts at the first entry.
  const int fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(system_error(errno));
  return OpenDir(fd);
}

OpenDir::OpenDir(OpenDir&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

OpenDir::~OpenDir() {
  if (fd_ >= 0) ::close(fd_);
}

Result<DirListing> OpenDir::list() const {
  const int fd = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(system_error(errno));
  return list_fd(fd);
}

Result<bool> OpenDir::visit(const EntryVisitor& visit) const {
  const int fd = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(system_error(errno));
  return visit_fd(fd, visit);
}

Result<FileInfo> OpenDir::info(const std::string& name) const {
  struct stat st {};
  // With flags 0 a link is followed, so the result describes its target.
  if (::fstatat(fd_, name.c_str(), &st, 0) != 0) return fail(system_error(errno));
  return info_of(st);
}

}  // namespace base
