/*
 * Flattens a folder tree into a sorted map of text, so that two states can be compared with ==.
 */
#include "support/temp_dir.h"

namespace updater_test {

std::map<std::string, std::string> snapshot(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    // Looks at the link itself, not its target. Permissions are printed in decimal: a folder with
    // mode 0755 becomes "dir 493".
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
