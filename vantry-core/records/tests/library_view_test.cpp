#include "vantry_core/library_view.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "base/json.h"

namespace vantry_core {
namespace {

using ::testing::HasSubstr;

TEST(LibraryJson, WritesNumbersInTheirOwnWidth) {
  SongVersion v;
  v.asset_key = "k";
  v.duration_s = std::numeric_limits<float>::quiet_NaN();
  v.confidence = 0.85f;
  v.lufs = 1e-7;
  v.tempo = Tempo{1e16, -0.0, 4, TempoSource::Artist, std::numeric_limits<double>::infinity(), {}};
  EXPECT_EQ(to_json(v),
            R"({"assetKey":"k","label":"","exportedAt":null,"durationS":null,"tier":"unsure","confidence":0.85,)"
            R"("reason":"","files":[],"ready":false,"note":null,)"
            R"("tempo":{"bpm":1e+16,"downbeatS":-0.0,"beatsPerBar":4,"source":"artist","confidence":null,)"
            R"("detected":null},"lufs":1e-7})");
  ReviewItem r;
  r.score = 1e-7f;
  r.message = "tab\there";
  EXPECT_EQ(to_json(r), R"({"id":"","kind":"check","assetKey":"","songId":"","targetSongId":null,)"
                        R"("score":1e-7,"message":"tab\there"})");
  r.score = 1.5e-6f;
  EXPECT_THAT(to_json(r), HasSubstr(R"("score":0.0000015,)"));
}

// Texts go into the snapshot's JSON by a copy when they need no escape: each
// special byte, anywhere in any text member, still comes out as quote() has it.
TEST(LibraryJson, TextsAreQuotedAsTheJsonWriterQuotesThem) {
  const char* pieces[] = {"\"", "\\", "\n", "\x01", "\x1f", "\x7f", "/", "\xc3\xa9", "\xff", "\xe2\x82", ""};
  for (const char* piece : pieces) {
    for (size_t at : {0, 3, 8, 15}) {
      const std::string text = std::string(at, 'a') + piece + "tail";
      SongVersion v;
      v.asset_key = text;
      v.files = {text, "plain"};
      v.note = text;
      Song s;
      s.id = text;
      s.versions = {v};
      SetAsideItem a;
      a.path = text;
      LibraryView view;
      view.songs = {s};
      view.set_aside = {a};
      view.updated_at = text;
      const std::string q = base::json::quote(text);
      EXPECT_EQ(to_json(view),
                R"({"songs":[{"id":)" + q + R"(,"name":"","nameSource":"auto","versions":[{"assetKey":)" + q +
                    R"(,"label":"","exportedAt":null,"durationS":0.0,"tier":"unsure","confidence":0.0,"reason":"",)"
                    R"("files":[)" + q + R"(,"plain"],"ready":false,"note":)" + q +
                    R"(,"tempo":null,"lufs":null}],"latestExportAt":null,"needsCheck":false}],"review":[],)"
                    R"("setAside":[{"assetKey":"","kind":"not_music","name":"","path":)" + q +
                    R"(,"note":null}],"updatedAt":)" + q + "}")
          << piece << " at " << at;
    }
  }
}

}  // namespace
}  // namespace vantry_core
