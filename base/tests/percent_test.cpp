/*
 * Checks percent_encode against a table: unreserved characters and those in also_plain stay as
 * they are, other bytes become a percent sign and two uppercase hex digits, so a space gives %20.
 */
#include "base/percent.h"

#include <gtest/gtest.h>

namespace {

TEST(PercentEncode, KeepsTheUnreservedAndWhatTheCallerAdds) {
  struct Case {
    std::string_view text, also_plain, expected;
  };
  const Case cases[] = {
      {"AZaz09-._~", "", "AZaz09-._~"},
      {"wss://m.example/a b", "", "wss%3A%2F%2Fm.example%2Fa%20b"},
      {"!'()*", "", "%21%27%28%29%2A"},
      {"!'()*", "!'()*", "!'()*"},
      {"\xc3\xa9\xff", "", "%C3%A9%FF"},
      {std::string_view("a\0b", 3), "", "a%00b"},
      {"", "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(base::percent_encode(c.text, c.also_plain), c.expected) << c.text;
}

}  // namespace
