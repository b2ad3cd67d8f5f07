#pragma once
// Small file-system operations as error values. Every failure carries the
// system's error text and code.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base {

// Creates the folder with all missing parents; the system's error on failure.
Status create_directories(const std::filesystem::path& dir);

// True when the path exists and is a regular file (not a folder); never fails.
bool regular_file_exists(const std::filesystem::path& p);

// The whole file. Fails when it cannot be opened or read (a folder opens but
// does not read).
Result<std::vector<uint8_t>> read_file(const std::filesystem::path& p);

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
  RegularFile(RegularFile&& other) noexcept;
  RegularFile& operator=(RegularFile&&) = delete;
  ~RegularFile();

  int fd() const { return fd_; }
  uint64_t size() const { return size_; }  // when it was opened

  // Reads up to `length` bytes at `offset`; fewer only at the end of the file.
  Result<size_t> read_at(uint8_t* out, size_t length, uint64_t offset) const;
  // Exactly `length` bytes at `offset`; "unexpected end of file" when fewer are there.
  Status read_exact_at(uint8_t* out, size_t length, uint64_t offset) const;

 private:
  RegularFile(int fd, uint64_t size) : fd_(fd), size_(size) {}
  int fd_;
  uint64_t size_;
};

// Renames over whatever `to` names (rename(2)).
Status rename_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Written to `tmp`, then renamed over `p`, so readers never see a partial file.
Status write_file_atomically(const std::filesystem::path& tmp, const std::filesystem::path& p,
                             std::span<const uint8_t> bytes);

}  // namespace base
