#include "support/temp_dir.h"

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace updater_test {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "updater-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void write_file(const std::filesystem::path& p, const std::string& bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::map<std::string, std::string> snapshot(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    auto status = it->symlink_status();
    std::string rel = it->path().lexically_relative(root).string();
    std::string perms = std::to_string(static_cast<int>(status.permissions()));
    if (fs::is_symlink(status))
      out[rel] = "link " + perms + " " + fs::read_symlink(it->path()).string();
    else if (fs::is_directory(status))
      out[rel] = "dir " + perms;
    else
      out[rel] = "file " + perms + " " + read_file(it->path());
  }
  return out;
}

}  // namespace updater_test
