#pragma once
// A fresh folder under the system temp folder, removed with its contents.

#include <filesystem>
#include <string>

namespace peer_test {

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

std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, const std::string& bytes);
// Permission bits of the file or folder itself (a link is not followed).
unsigned mode_of(const std::filesystem::path& p);

}  // namespace peer_test
