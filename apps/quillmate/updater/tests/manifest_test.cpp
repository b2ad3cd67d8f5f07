/*
 * Checks parse_manifest from both sides: a well-formed release manifest gives back its fields, and
 * a table of near misses is refused. Most bad documents are the good one with a single change, so
 * a wrong acceptance points straight at the rule that failed. Documents that a json value cannot
 * hold, such as those with a repeated member, are written as raw text.
 */
#include "manifest.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/base64.h"

namespace quillmate_updater {
namespace {

using nlohmann::json;

// The nested braces become objects because json reads a list of pairs that start with a string as
// an object. The signature goes in as padded base64.
json good() {
  return json{{"version", "0.1.6"},
              {"notes", "Faster scans."},
              {"published", "2026-12-16T12:00:00Z"},
              {"packages",
               {{"linux-x86_64",
                 {{"url", "https://releases.example.net/quillmate-0.1.6.tar.gz"},
                  {"size", 1234},
                  {"signature", base::base64_encode("untrusted comment: x\n...", base::Base64::padded)}}}}}};
}

TEST(Manifest, ReadsAGoodOne) {
  auto m = parse_manifest(good().dump());
  ASSERT_TRUE(m) << m.error().display();
  EXPECT_EQ(m->version_text, "0.1.6");
  EXPECT_EQ(m->notes, "Faster scans.");
  EXPECT_EQ(m->published, "2026-12-16T12:00:00Z");
  ASSERT_EQ(m->packages.count("linux-x86_64"), 1u);
  const auto& p = m->packages.at("linux-x86_64");
  EXPECT_EQ(p.url, "https://releases.example.net/quillmate-0.1.6.tar.gz");
  EXPECT_EQ(p.size, 1234u);
  // The parser hands back the decoded text, not the base64 that stood in the manifest.
  EXPECT_EQ(p.signature, "untrusted comment: x\n...");

  // Optional members may be left out or null: notes is tried as null, published as absent, and
  // both come back empty.
  auto bare = good();
  bare["notes"] = nullptr;
  bare.erase("published");
  m = parse_manifest(bare.dump());
  ASSERT_TRUE(m) << m.error().display();
  EXPECT_FALSE(m->notes);
  EXPECT_FALSE(m->published);
}

TEST(Manifest, RefusesEverythingOutsideItsForm) {
  // Starts from a fresh good document on each call, so changes do not add up from case to case.
  auto with = [](auto change) {
    json j = good();
    change(j);
    return j.dump();
  };
  // The return type is spelled out because a plain lambda would return a copy, and the edits would
  // be lost.
  auto pkg = [](json& j) -> json& { return j["packages"]["linux-x86_64"]; };
  // Limits are tried just past their edge, such as notes of 16 * 1024 + 1 = 16385 bytes. The
  // deeply nested text has 30000 opening and 30000 closing brackets, a little over 60000 bytes, so
  // it stays below 64 KiB (65536) and tests depth rather than length.
  struct Case {
    const char* what;
    std::string text;
  } cases[] = {
      {"not JSON", "{"},
      {"an array", "[]"},
      {"duplicate version", R"({"version":"0.1.6","version":"9.0.0","packages":{}})"},
      {"duplicate inside a package",
       R"({"version":"0.1.6","packages":{"linux-x86_64":{"url":"https://a/b","size":1,"size":2,"signature":""}}})"},
      {"unknown member", with([](json& j) { j["channel"] = "beta"; })},
      {"unknown package member", with([&](json& j) { pkg(j)["sha256"] = "00"; })},
      {"no version", with([](json& j) { j.erase("version"); })},
      {"version a number", with([](json& j) { j["version"] = 6; })},
      {"version with v", with([](json& j) { j["version"] = "v0.1.6"; })},
      {"notes a number", with([](json& j) { j["notes"] = 1; })},
      {"notes too long", with([](json& j) { j["notes"] = std::string(16 * 1024 + 1, 'n'); })},
      {"published not a time", with([](json& j) { j["published"] = "yesterday"; })},
      {"no packages", with([](json& j) { j.erase("packages"); })},
      {"packages an array", with([](json& j) { j["packages"] = json::array(); })},
      {"platform key with a slash", with([&](json& j) { j["packages"]["linux/x86"] = pkg(j); })},
      {"package not an object", with([&](json& j) { pkg(j) = "https://a/b"; })},
      {"plain http", with([&](json& j) { pkg(j)["url"] = "http://releases.example.net/a.tar.gz"; })},
      {"url with a space", with([&](json& j) { pkg(j)["url"] = "https://releases.example.net/a b"; })},
      {"no url", with([&](json& j) { pkg(j).erase("url"); })},
      {"size zero", with([&](json& j) { pkg(j)["size"] = 0; })},
      {"size negative", with([&](json& j) { pkg(j)["size"] = -5; })},
      {"size fractional", with([&](json& j) { pkg(j)["size"] = 12.5; })},
      {"size a text", with([&](json& j) { pkg(j)["size"] = "1234"; })},
      {"size over the limit", with([&](json& j) { pkg(j)["size"] = kMaxPackageBytes + 1; })},
      {"signature not base64", with([&](json& j) { pkg(j)["signature"] = "not base64!"; })},
      {"no signature", with([&](json& j) { pkg(j).erase("signature"); })},
      {"larger than 64 KiB", with([](json& j) { j["notes"] = std::string(70 * 1024, 'n'); })},
      {"nested too deep", R"({"version":"0.1.6","packages":{},"notes":)" + std::string(30000, '[') +
                              std::string(30000, ']') + "}"},
  };
  for (const auto& c : cases) {
    auto m = parse_manifest(c.text);
    ASSERT_FALSE(m) << c.what;
    // A search with rfind from position 0 can match only at the start, so this checks the prefix
    // and leaves the detail after it open.
    EXPECT_EQ(m.error().display().rfind("the release manifest is not valid: ", 0), 0u) << c.what;
  }
}

}  // namespace
}  // namespace quillmate_updater
