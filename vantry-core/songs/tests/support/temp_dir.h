#pragma once
// The shared test folder and file helpers, under this unit's test namespace.

#include "support/test_files.h"

namespace songs_test {

using base_test::read_file;
using base_test::TempDir;
using base_test::write_file;

}  // namespace songs_test
