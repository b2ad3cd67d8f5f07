/*
 * Checks Version::parse and compare against tables of version texts. Parsing must accept exactly
 * the strict form and give the same text back, and ordering must follow semantic versioning, with
 * build metadata ignored.
 */
#include "quillmate_updater/version.h"

#include <gtest/gtest.h>

namespace quillmate_updater {
namespace {

// Leading zeros are refused in the three numbers and in numeric pre-release parts ("1.2.3-01") but
// allowed in build metadata ("+build.007"). A number too large for 64 bits is refused, not
// wrapped.
TEST(Version, ParsesOnlyTheStrictForm) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"0.1.5", true},         {"10.20.30", true},        {"1.0.0-alpha.1", true},
      {"1.0.0-0.3.7", true},   {"1.0.0-x-y.z--", true},  {"1.0.0+build.007", true},
      {"1.0.0-rc.1+sha.5", true},
      {"", false},             {"1", false},             {"1.2", false},
      {"1.2.3.4", false},      {"v1.2.3", false},        {"01.2.3", false},
      {"1.02.3", false},       {"1.2.03", false},        {"1.2.3-", false},
      {"1.2.3-01", false},     {"1.2.3-a..b", false},    {"1.2.3+", false},
      {"1.2.3-a_b", false},    {" 1.2.3", false},        {"1.2.3 ", false},
      {"1.2.-3", false},       {"99999999999999999999.0.0", false},
  };
  for (const auto& c : cases) {
    auto v = Version::parse(c.text);
    EXPECT_EQ(v.has_value(), c.ok) << c.text;
    if (v) {
      EXPECT_EQ(v->text(), c.text);
    }
  }
  EXPECT_FALSE(Version::parse(std::string(300, '1')));
}

TEST(Version, OrdersByPrecedence) {
  // Each is lower than the next.
  const char* ascending[] = {"0.1.4",       "0.1.5-alpha",      "0.1.5-alpha.1", "0.1.5-alpha.beta",
                             "0.1.5-beta",  "0.1.5-beta.2",     "0.1.5-beta.11", "0.1.5-rc.1",
                             "0.1.5",       "0.1.6",            "0.2.0",         "0.10.0",
                             "1.0.0",       "18446744073709551615.0.0"};
  // Compares neighbours in both directions. Numeric parts compare as numbers, so beta.2 is below
  // beta.11 and 0.2.0 below 0.10.0; a numeric part ranks below a word, and a pre-release below its
  // release.
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    auto a = *Version::parse(ascending[i]);
    auto b = *Version::parse(ascending[i + 1]);
    EXPECT_EQ(compare(a, b), std::strong_ordering::less) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_EQ(compare(b, a), std::strong_ordering::greater) << ascending[i + 1] << " > " << ascending[i];
  }
}

TEST(Version, BuildMetadataDoesNotMakeAVersionNewer) {
  EXPECT_EQ(compare(*Version::parse("0.1.5+build.2"), *Version::parse("0.1.5")), std::strong_ordering::equal);
  // Neither side wins when both carry different metadata.
  EXPECT_EQ(compare(*Version::parse("0.1.5+a"), *Version::parse("0.1.5+b")), std::strong_ordering::equal);
}

}  // namespace
}  // namespace quillmate_updater
