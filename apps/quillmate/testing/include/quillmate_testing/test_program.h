#pragma once
// The start of the test programs: the program itself, plus the loopback
// test host for browser tests.

#include "quillmate_lib/app_context.h"

namespace quillmate {

// As run(), and with --test-host: no window, the loopback test host instead
// (no display needed). It prints one line, "QUILLMATE_TEST_HOST <base url>",
// and serves until SIGINT or SIGTERM.
int run_test_program(int argc, char** argv, AssetTable assets);

}  // namespace quillmate
