/*
 * Reads a gzip-compressed tar stream entry by entry and recreates its files, folders and links
 * below one destination folder. For each header, unpack_archive splits the name into components,
 * open_parent walks down to the containing folder, and the entry's type decides what is made
 * there. Each step works from an open folder descriptor instead of a full path, so a link made by
 * one entry is not followed by a later one. The entry and byte counts run across the whole
 * archive. The first failure ends the work and leaves what was already written.
 */
#include "unpack.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <string>
#include <string_view>
#include <optional>
#include <vector>

namespace quillmate_updater {
namespace {

struct ArchiveFree {
  void operator()(struct archive* a) const { archive_read_free(a); }
};

// Owns one descriptor and closes it once; -1 means none. Moving leaves -1 behind, so the source's
// destructor closes nothing.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

base::Error invalid(const std::string& why) { return base::Error("the update archive is not valid: " + why); }

// The name's components without "." ones; nullopt for absolute names, empty
// components and "..".
std::optional<std::vector<std::string>> split_name(std::string_view name) {
  if (name.empty() || name.front() == '/') return std::nullopt;
  while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
  // "a/./b/" has lost its last slash by now and gives a and b. "a//b" fails on the empty piece,
  // while "./" gives an empty list, which differs from nullopt.
  std::vector<std::string> parts;
  while (true) {
    auto slash = name.find('/');
    std::string_view part = name.substr(0, slash);
    if (part.empty() || part == "..") return std::nullopt;
    if (part != ".") parts.emplace_back(part);
    if (slash == std::string_view::npos) break;
    name.remove_prefix(slash + 1);
  }
  return parts;
}

// Applies the rules for entry names to a link's target: "lib/x" passes, "../x" and "/x" fail. A
// target of only "." parts leaves no components and is refused too.
bool safe_link_target(std::string_view target) {
  if (target.empty() || target.front() == '/') return false;
  auto parts = split_name(target);
  return parts && !parts->empty();
}

// Opens (making it when missing) each folder of `parts` below `root`,
// never following a link.
base::Result<Fd> open_parent(int root, const std::vector<std::string>& parts, const std::string& name) {
  // Works on a duplicate because the loop closes each folder it leaves, while the caller still
  // needs `root` for later entries.
  Fd current(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  if (current.get() < 0) return base::fail(base::system_error(errno));
  // Stops before the last part, which is the entry itself: for a/b/c only a and b are opened or
  // made.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    int next = ::openat(current.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT) {
      // EEXIST is accepted because the folder may have appeared since the first open; the second
      // open decides whether it really is one.
      if (::mkdirat(current.get(), parts[i].c_str(), 0755) != 0 && errno != EEXIST)
        return base::fail(base::system_error(errno).context("unpacking " + name));
      next = ::openat(current.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (next < 0 && (errno == ELOOP || errno == ENOTDIR))
      return base::fail(invalid("\"" + name + "\" lies inside a link or a file"));
    if (next < 0) return base::fail(base::system_error(errno).context("unpacking " + name));
    current = Fd(next);
  }
  return current;
}

base::Status write_file(struct archive* a, int parent, const std::string& leaf, const std::string& name,
                        mode_t mode, std::int64_t declared, std::uint64_t& total, const UnpackLimits& limits) {
  // O_EXCL fails on an existing name, even a link, so a repeated name can't overwrite an earlier
  // entry. Mode 0600 holds until all the data is written.
  Fd out(::openat(parent, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.get() < 0 && errno == EEXIST) return base::fail(invalid("\"" + name + "\" appears twice"));
  if (out.get() < 0) return base::fail(base::system_error(errno).context("unpacking " + name));
  std::array<char, 64 * 1024> buffer;
  std::int64_t written = 0;
  while (true) {
    la_ssize_t n = archive_read_data(a, buffer.data(), buffer.size());
    if (n < 0) return base::fail(invalid(archive_error_string(a) ? archive_error_string(a) : "unreadable data"));
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    written += n;
    // Counts the bytes really unpacked, over all entries so far, and stops before the piece that
    // passes the limit is written.
    if (total > limits.max_bytes) return base::fail(invalid("it unpacks to more bytes than allowed"));
    // write may take fewer bytes than asked, so the loop goes on from `done`.
    for (la_ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out.get(), buffer.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return base::fail(base::system_error(errno).context("unpacking " + name));
      done += w;
    }
  }
  // libarchive may end a cut-off entry quietly.
  if (written != declared) return base::fail(invalid("\"" + name + "\" is cut short"));
  // fchmod is not subject to the umask, unlike the mode given to openat. For example 0777 becomes
  // 0755 and 0444 becomes 0644.
  if (::fchmod(out.get(), (mode & 0755) | 0600) != 0) return base::fail(base::system_error(errno));
  return {};
}

}  // namespace

base::Status unpack_archive(int fd, const std::filesystem::path& dest, const UnpackLimits& limits) {
  if (::lseek(fd, 0, SEEK_SET) != 0) return base::fail(base::system_error(errno).context("reading the update"));
  Fd root(::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (root.get() < 0) return base::fail(base::system_error(errno).context("opening " + dest.string()));

  std::unique_ptr<struct archive, ArchiveFree> a(archive_read_new());
  if (!a) return base::fail("out of memory");
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_fd(a.get(), fd, 64 * 1024) != ARCHIVE_OK)
    return base::fail(invalid(archive_error_string(a.get()) ? archive_error_string(a.get()) : "unreadable"));

  std::uint64_t entries = 0;
  std::uint64_t total = 0;
  while (true) {
    struct archive_entry* entry = nullptr;
    int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    // libarchive's warnings end the unpacking too, not just its errors.
    if (r != ARCHIVE_OK)
      return base::fail(invalid(archive_error_string(a.get()) ? archive_error_string(a.get()) : "unreadable"));
    if (++entries > limits.max_entries) return base::fail(invalid("it has more entries than allowed"));

    const char* raw = archive_entry_pathname(entry);
    std::string name = raw ? raw : "";
    auto parts = split_name(name);
    if (!parts) return base::fail(invalid("\"" + name + "\" is not a name inside the program's folder"));
    mode_t type = archive_entry_filetype(entry);
    // Tested before the type, so an entry with a hard link target can't reach write_file as an
    // ordinary file.
    if (archive_entry_hardlink(entry)) return base::fail(invalid("\"" + name + "\" is a hard link"));
    if (parts->empty()) {
      if (type == AE_IFDIR) continue;  // "./" itself
      return base::fail(invalid("an entry has no name"));
    }
    auto parent = VANTRY_TRY(open_parent(root.get(), *parts, name));
    const std::string& leaf = parts->back();

    if (type == AE_IFREG) {
      // An entry without a size passes -1, which the count of written bytes can't equal, so it is
      // refused.
      VANTRY_CHECK(write_file(a.get(), parent.get(), leaf, name, archive_entry_perm(entry),
                             archive_entry_size_is_set(entry) ? archive_entry_size(entry) : -1, total, limits));
    } else if (type == AE_IFDIR) {
      // An archive may list a folder after files inside it, when open_parent has already made it.
      // A real folder of that name is therefore accepted; a file or a link is not.
      if (::mkdirat(parent.get(), leaf.c_str(), 0755) != 0) {
        struct stat st;
        if (errno != EEXIST) return base::fail(base::system_error(errno).context("unpacking " + name));
        if (::fstatat(parent.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode))
          return base::fail(invalid("\"" + name + "\" appears twice"));
      }
    } else if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      if (!target || !safe_link_target(target))
        return base::fail(invalid("the link \"" + name + "\" may lead outside the program's folder"));
      if (::symlinkat(target, parent.get(), leaf.c_str()) != 0) {
        if (errno == EEXIST) return base::fail(invalid("\"" + name + "\" appears twice"));
        return base::fail(base::system_error(errno).context("unpacking " + name));
      }
    } else {
      return base::fail(invalid("\"" + name + "\" is neither a file, a folder nor a link"));
    }
  }
  return {};
}

}  // namespace quillmate_updater
