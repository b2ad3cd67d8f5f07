#pragma once
// Test files: the shared test folder and file helpers under this unit's test
// namespace, and a snapshot of a folder tree to compare before and after.

#include <filesystem>
#include <map>
#include <string>

#include "support/test_files.h"

namespace updater_test {

using base_test::read_file;
using base_test::TempDir;
using base_test::write_file;

// Every entry below `root` (links not followed): relative path to its type,
// permission bits and contents (a file's bytes, a link's target).
std::map<std::string, std::string> snapshot(const std::filesystem::path& root);

}  // namespace updater_test
