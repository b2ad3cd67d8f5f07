#pragma once
// The start of every interop test: outside a network namespace it runs
// itself again inside a new one (interop_session.h) and passes or fails as
// that run did.

#include <gtest/gtest.h>

#include <string>

#include "interop_session.h"

namespace interop {

inline void run_in_namespace() {
  if (geteuid() != 0) GTEST_SKIP() << "a network namespace needs root";
  ASSERT_TRUE(std::filesystem::exists(kDriverDir / "node_modules" / "playwright-core"))
      << "run npm ci in " << kDriverDir;
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string output;
  int status = rerun_in_namespace({std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name()},
                                  output, 570s);
  EXPECT_EQ(status, 0) << output;
}

}  // namespace interop
