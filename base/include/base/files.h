#pragma once
// Small file-system operations as error values. Every failure carries the
// system's error text and code.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base {

// Creates the folder with all missing parents; the system's error on failure.
Status create_directories(const std::filesystem::path& dir);

// True when the path exists and is a regular file (not a folder); never fails.
bool regular_file_exists(const std::filesystem::path& p);

// ---- Whole-file reads, over the one loop that reads a file to its end ----

// The whole file. Fails when it cannot be opened or read (a folder opens but
// does not read).
Result<std::vector<uint8_t>> read_file(const std::filesystem::path& p);

// The whole file as text, byte for byte; the system's error when it cannot
// be opened or read (a folder opens but does not read).
Result<std::string> read_text_file(const std::filesystem::path& p);

// Appends what is left of the open file `fd` to `out`, retrying when
// interrupted; the system's error on failure (what was read stays in `out`).
// Its read buffer is wiped on the way out, as the bytes may be a secret.
Status read_to_end(int fd, std::string& out);
Status read_to_end(int fd, std::vector<uint8_t>& out);

// Creates or truncates the file and writes the bytes; a failure may leave
// part of them.
Status write_file(const std::filesystem::path& p, std::span<const uint8_t> bytes);
Status write_file(const std::filesystem::path& p, std::string_view text);

// A regular file opened for reading, closed with the object. Opening never
// blocks on a FIFO that took a file's name, and fails for anything that is
// not a regular file ("not a regular file").
class RegularFile {
 public:
  static Result<RegularFile> open(const std::filesystem::path& p);
  // As open, for a file in a folder the program made: refuses a symbolic
  // link as the file (ELOOP) or as the folder that holds it (ENOTDIR), so
  // nothing planted there leads outside it. The folders above are followed.
  static Result<RegularFile> open_without_links(const std::filesystem::path& p);
  RegularFile(RegularFile&& other) noexcept;
  RegularFile& operator=(RegularFile&&) = delete;
  ~RegularFile();

  int fd() const { return fd_; }
  uint64_t size() const { return size_; }  // when it was opened

  // Reads up to `length` bytes at `offset`; fewer only at the end of the file.
  Result<size_t> read_at(uint8_t* out, size_t length, uint64_t offset) const;
  // Exactly `length` bytes at `offset`; "unexpected end of file" when fewer are there.
  Status read_exact_at(uint8_t* out, size_t length, uint64_t offset) const;
  // Tells the system the file will be read from start to end.
  void expect_sequential_read() const;

 private:
  RegularFile(int fd, uint64_t size) : fd_(fd), size_(size) {}
  // Takes the descriptor; fails, closing it, for anything but a regular file.
  static Result<RegularFile> of_descriptor(int fd);
  int fd_;
  uint64_t size_;
};

// A file made for writing where nothing was (never through a link), closed
// with the object.
class NewFile {
 public:
  // Fails when anything, a link included, is at `p` ("File exists").
  static Result<NewFile> create(const std::filesystem::path& p, unsigned mode = 0600);
  NewFile(NewFile&& other) noexcept;
  NewFile& operator=(NewFile&&) = delete;
  ~NewFile();

  int fd() const { return fd_; }  // open for reading and writing
  // All the bytes, retrying when interrupted.
  Status write_all(std::string_view bytes) const;
  // Waits until the bytes are on the disk (fsync(2)).
  Status sync() const;
  // Closes the file now: the system's error, which can be a late write's.
  Status close();

 private:
  explicit NewFile(int fd) : fd_(fd) {}
  int fd_;
};

// Renames over whatever `to` names (rename(2)).
Status rename_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Written to `tmp`, then renamed over `p`, so readers never see a partial file.
Status write_file_atomically(const std::filesystem::path& tmp, const std::filesystem::path& p,
                             std::span<const uint8_t> bytes);

// ---- What a path is, and what a folder holds (file_info.cpp) ----

enum class FileType { Regular, Directory, Link, Other, Unknown };

struct FileInfo {
  FileType type = FileType::Other;
  uint64_t size = 0;
  int64_t mtime_ms = 0;  // clamped to 0 before the epoch
  uint64_t device = 0, inode = 0;
  bool executable = false;  // any execute bit
  unsigned mode = 0;        // the permission bits (07777)
};

// What stat(2) says of the path, or lstat(2) without `follow_link`.
Result<FileInfo> file_info(const std::filesystem::path& p, bool follow_link = true);

struct DirEntry {
  std::string name;
  FileType type = FileType::Unknown;  // Unknown when the file system does not say
};

struct DirListing {
  std::vector<DirEntry> entries;  // without "." and ".."
  bool complete = true;           // false when reading stopped at an error: what was read stands
};

// The folder's entries. Without `follow_link` a folder swapped for a link is
// not opened.
Result<DirListing> list_dir(const std::filesystem::path& dir, bool follow_link = true);

// Each entry as it is read, without a copy of its name (valid during the
// call), for a caller that keeps little of a large folder. Whether reading
// ended without an error: the entries visited stand either way.
using EntryVisitor = std::function<void(std::string_view name, FileType type)>;
Result<bool> visit_dir(const std::filesystem::path& dir, const EntryVisitor& visit);

// A folder held open, so its entries are listed and asked about in the
// folder that was opened even if its path is renamed meanwhile.
class OpenDir {
 public:
  static Result<OpenDir> open(const std::filesystem::path& dir);
  OpenDir(OpenDir&& other) noexcept;
  OpenDir& operator=(OpenDir&&) = delete;
  ~OpenDir();

  Result<DirListing> list() const;
  Result<bool> visit(const EntryVisitor& visit) const;  // as visit_dir
  // What stat(2) says of the entry `name`, following a link.
  Result<FileInfo> info(const std::string& name) const;

 private:
  explicit OpenDir(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace base
