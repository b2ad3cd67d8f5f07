/*
 * Gives tests a scratch folder that lives as long as its TempDir, and reads and writes whole files
 * as raw bytes.
 */
#include "support/test_files.h"

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace base_test {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vantry-test-XXXXXX").string();
  // mkdtemp writes the unique suffix over the X's, so tmpl then holds the real path.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Reports a failed removal in ec instead of throwing from the destructor.
  std::filesystem::remove_all(path_, ec);
}

void write_file(const std::filesystem::path& p, const std::string& bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

void write_file(const std::filesystem::path& p, const std::vector<uint8_t>& bytes) {
  write_file(p, std::string(bytes.begin(), bytes.end()));
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace base_test
