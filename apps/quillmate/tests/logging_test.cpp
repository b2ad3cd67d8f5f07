#include "logging.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/log.h"
#include "quillmate_lib/report_context.h"
#include "support/shell_fixture.h"

namespace quillmate {
namespace {

using quillmate_test::TempDir;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;

// The window can end without running its exit, so what the file holds while
// the program runs is all a problem report may ever get.
TEST(Logging, EveryRecordIsInTheFileAsSoonAsItIsLogged) {
  TempDir dir;
  const auto folder = dir.path() / "state" / "io.example.app";
  init_logging(folder, "Velmaro Vantry", true);
  auto log = base::log::get("quillmate_lib");
  log->info("scanned {} folders", 2);
  log->warn("processing {} failed", "Damaged mix.wav");
  log->debug("below the level");

  auto text = base::read_text_file(folder / "Velmaro Vantry.log");
  ASSERT_TRUE(text);
  EXPECT_THAT(*text, HasSubstr("[quillmate_lib] [info] scanned 2 folders\n"));
  EXPECT_THAT(*text, HasSubstr("[quillmate_lib] [warning] processing Damaged mix.wav failed\n"));
  EXPECT_THAT(*text, Not(HasSubstr("below the level")));
  // The report's tail reads the same lines.
  EXPECT_THAT(read_log_tail(folder, "Velmaro Vantry", 400, 200000), EndsWith("processing Damaged mix.wav failed"));
}

}  // namespace
}  // namespace quillmate
