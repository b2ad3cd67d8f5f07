#pragma once
// Semantic versions (major.minor.patch, optional pre-release and build parts)
// and their precedence, which decides whether a release is newer.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmate_updater {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;  // dot-separated identifiers after "-"
  std::string build;                     // after "+"; never affects precedence

  // The strict text form: no "v" prefix, no leading zeros in numbers, no
  // empty identifiers, at most 256 characters. Nullopt for anything else.
  static std::optional<Version> parse(std::string_view text);
  std::string text() const;
};

// Precedence: numbers first, then a version with a pre-release part is lower
// than the same version without; identifiers compare numerically when both
// are numeric, by bytes otherwise, numeric below alphanumeric; a shorter list
// is lower when all shared identifiers are equal. Build metadata is ignored,
// so "1.0.0+a" and "1.0.0+b" are equal.
std::strong_ordering compare(const Version& a, const Version& b);

}  // namespace quillmate_updater
