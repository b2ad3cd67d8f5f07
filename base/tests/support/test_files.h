#pragma once
// Files for tests of every unit: a fresh folder under the system temp
// folder, removed with its contents, and whole-file reads and writes that
// need no error handling in the test.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace base_test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

// Writes bytes to a file, creating its parent folders.
void write_file(const std::filesystem::path& p, const std::string& bytes);
void write_file(const std::filesystem::path& p, const std::vector<uint8_t>& bytes);
// The file's bytes; empty when it cannot be read.
std::string read_file(const std::filesystem::path& p);

}  // namespace base_test
