#pragma once
// Test files: a fresh folder removed with its contents, whole-file reads and
// writes, and a snapshot of a folder tree to compare before and after.

#include <filesystem>
#include <map>
#include <string>

namespace updater_test {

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

void write_file(const std::filesystem::path& p, const std::string& bytes);
std::string read_file(const std::filesystem::path& p);

// Every entry below `root` (links not followed): relative path to its type,
// permission bits and contents (a file's bytes, a link's target).
std::map<std::string, std::string> snapshot(const std::filesystem::path& root);

}  // namespace updater_test
