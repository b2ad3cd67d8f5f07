#pragma once
// The shared test folder and file helpers, under this unit's test namespace,
// and the permission bits of a path.

#include <filesystem>

#include "support/test_files.h"

namespace peer_test {

using base_test::read_file;
using base_test::TempDir;
using base_test::write_file;

// Permission bits of the file or folder itself (a link is not followed).
unsigned mode_of(const std::filesystem::path& p);

}  // namespace peer_test
