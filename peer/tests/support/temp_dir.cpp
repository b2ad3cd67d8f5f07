/*
 * Reads permission, setuid, setgid and sticky bits; a failed lstat gives 0.
 */
#include "support/temp_dir.h"

#include <sys/stat.h>

namespace peer_test {

unsigned mode_of(const std::filesystem::path& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

}  // namespace peer_test
