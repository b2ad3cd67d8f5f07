/*
 * Pins down the exact JSON text that phones receive for library, comparison, status and fragment
 * index records. Sample records with awkward values go through to_json_value and write_message,
 * and the text is then compared whole or parsed again. Parsing uses ordered_json where member
 * order matters, since it keeps the order of the text, and plain json where only values count. The
 * samples are shared between tests, so changing one of them affects the exact texts and indexes
 * expected elsewhere. Further tests compare the phone's form with the desktop's and hold status
 * messages under the size that phones advertise.
 */
#include "serve/serve_records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "serve/serve_request.h"

namespace peer {
namespace {

namespace vc = vantry_core;
using nlohmann::json;
using nlohmann::ordered_json;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Parsed as ordered_json because plain json sorts its keys, which would hide a wrong order in the
// text.
std::vector<std::string> keys_in_text_order(const std::string& text) {
  std::vector<std::string> keys;
  const auto value = ordered_json::parse(text);
  for (const auto& [key, member] : value.items()) keys.push_back(key);
  return keys;
}

// Every object, at every depth, with its keys strictly ascending in byte order.
void expect_sorted_at_every_depth(const ordered_json& value, const std::string& where = "$") {
  if (value.is_object()) {
    // Null until the first member has been seen, which has nothing to be compared with. The path
    // grows on the way down, for example $.songs[0].tempo, so a failure names the object at fault.
    const std::string* previous = nullptr;
    for (const auto& [key, member] : value.items()) {
      if (previous) {
        EXPECT_LT(*previous, key) << "at " << where;
      }
      previous = &key;
      expect_sorted_at_every_depth(member, where + "." + key);
    }
  } else if (value.is_array()) {
    for (size_t i = 0; i < value.size(); ++i) expect_sorted_at_every_depth(value[i], where + "[" + std::to_string(i) + "]");
  }
}

vc::SongVersion full_version() {
  vc::SongVersion v;
  v.asset_key = "0123456789abcdef0123456789abcdef-42";
  // The literal is split after \x9C because the f of "final" is a hex digit and would be read as
  // part of the escape.
  v.label = "v2 \xE2\x80\x9C" "final\xE2\x80\x9D";  // curly quotes
  v.exported_at = "2026-03-01T10:00:00.000Z";
  v.duration_s = 183.5f;
  v.tier = vc::Tier::Probably;
  // 0.85 has no exact binary form. As a float widened to double it is 0.8500000238418579, which
  // the exact texts below rely on.
  v.confidence = 0.85f;
  v.reason = "same name";
  v.files = {"C:\\Mixes\\song\x01.wav", "/mix/bad\xFF" "name.wav"};  // backslashes, a control, invalid UTF-8
  v.ready = true;
  v.note = std::nullopt;
  v.tempo = vc::Tempo{120.0, 0.25, 4, vc::TempoSource::Artist, 1.0, vc::DetectedTempo{119.98, 0.247}};
  v.lufs = -14.25;
  return v;
}

vc::LibraryView full_library() {
  vc::LibraryView lib;
  // The counterpart of full_version(): its optional members stay empty and its loudness is NaN, so
  // one library holds both filled and null members.
  vc::SongVersion bare;
  bare.asset_key = "fedcba9876543210fedcba9876543210-7";
  bare.label = "v1";
  bare.duration_s = 1.0f;
  bare.confidence = 1.0f;
  bare.lufs = kNaN;
  lib.songs.push_back(vc::Song{"song-1", "Caf\xC3\xA9 \\ Nights", vc::NameSource::Artist, {full_version(), bare},
                               "2026-03-01T10:00:00.000Z", true});
  // Lacks the export time that song-1 has; the review and set-aside pairs below vary their
  // optional member in the same way.
  lib.songs.push_back(vc::Song{"song-2", "Other", vc::NameSource::Auto, {bare}, std::nullopt, false});
  lib.review.push_back(vc::ReviewItem{"check:k", vc::ReviewKind::Check, "k", "song-1", std::nullopt, 0.85f,
                                      "Is \xE2\x80\x9Cv2\xE2\x80\x9D the same song?"});
  lib.review.push_back(
      vc::ReviewItem{"suggestion:k:song-2", vc::ReviewKind::Suggestion, "k", "song-1", "song-2", 0.3f, "maybe"});
  lib.set_aside.push_back(vc::SetAsideItem{"a-1", vc::SetAsideKind::NotMusic, "noise", "/mix/noise.wav", "hum"});
  lib.set_aside.push_back(vc::SetAsideItem{"a-2", vc::SetAsideKind::Short, "blip", "D:\\blip.wav", std::nullopt});
  lib.updated_at = "2026-03-02T08:30:00.123Z";
  return lib;
}

vc::CompareResult full_compare() {
  // The three loudness values are a number, an absent one and a NaN, and one segment has an
  // infinite end; the last three must come out as null.
  return vc::CompareResult{
      "ref", {vc::CompareVersion{"ref", -9.5, 200.125, {{0, 200.125, 0}}, 1.0, vc::AlignMethod::Same},
              vc::CompareVersion{"b", std::nullopt, 190.0, {{0, 60.5, -0.25}, {60.5, kInf, 1.5e-7}}, 0.812,
                                 vc::AlignMethod::Onset},
              vc::CompareVersion{"c", kNaN, 0, {{0, 1, 0}}, 0.1, vc::AlignMethod::Unaligned}}};
}

vc::ScanStatus busy_status() {
  // The two counts are queued and then done, 3 and 17, the reverse of their order in the text.
  return vc::ScanStatus{vc::Phase::Processing, 3, 17, "/mix/a.wav", {{"/mix/b.wav", "unreadable"}},
                        "2026-03-02T08:30:00.123Z"};
}

TEST(PhoneRecords, EveryObjectHasEveryMemberInKeyOrder) {
  const auto lib = write_message(to_json_value(full_library()));
  const auto song = ordered_json::parse(lib)["songs"][0];
  const auto cmp = ordered_json::parse(write_message(to_json_value(full_compare())));
  using V = std::vector<std::string>;
  // Whole key lists are compared, so a missing, an extra or a misplaced member fails. Some samples
  // are picked for their gaps: comparison version 1 has no loudness and set-aside item 1 no note,
  // yet both members must be listed.
  const std::vector<std::pair<ordered_json, V>> cases = {
      {ordered_json::parse(write_message(to_json_value(busy_status()))),
       V{"current", "done", "errors", "lastScanAt", "phase", "queued"}},
      {ordered_json::parse(write_message(to_json_value(busy_status())))["errors"][0], V{"message", "path"}},
      {ordered_json::parse(lib), V{"review", "setAside", "songs", "updatedAt"}},
      {song, V{"id", "latestExportAt", "name", "nameSource", "needsCheck", "versions"}},
      {song["versions"][0], V{"assetKey", "confidence", "durationS", "exportedAt", "files", "label", "lufs", "note",
                              "ready", "reason", "tempo", "tier"}},
      {song["versions"][0]["tempo"], V{"beatsPerBar", "bpm", "confidence", "detected", "downbeatS", "source"}},
      {song["versions"][0]["tempo"]["detected"], V{"bpm", "downbeatS"}},
      {ordered_json::parse(lib)["review"][0],
       V{"assetKey", "id", "kind", "message", "score", "songId", "targetSongId"}},
      {ordered_json::parse(lib)["setAside"][1], V{"assetKey", "kind", "name", "note", "path"}},
      {cmp, V{"refKey", "versions"}},
      {cmp["versions"][1], V{"assetKey", "confidence", "durationS", "lufs", "method", "segments"}},
      {cmp["versions"][1]["segments"][0], V{"offsetS", "refEndS", "refStartS"}},
  };
  for (const auto& [object, keys] : cases) {
    V got;
    for (const auto& [key, value] : object.items()) got.push_back(key);
    EXPECT_EQ(got, keys) << object.dump();
  }
  // The table looks at chosen objects only; this covers each object in both texts.
  for (const auto& text : {lib, write_message(to_json_value(full_compare()))})
    expect_sorted_at_every_depth(ordered_json::parse(text));
}

TEST(PhoneRecords, AVersionIsWrittenExactly) {
  EXPECT_EQ(write_message(to_json_value(full_version())),
            R"({"assetKey":"0123456789abcdef0123456789abcdef-42","confidence":0.8500000238418579,)"
            R"("durationS":183.5,"exportedAt":"2026-03-01T10:00:00.000Z",)"
            R"("files":["C:\\Mixes\\song\u0001.wav","/mix/bad)" "\xEF\xBF\xBD" R"(name.wav"],)"
            R"("label":"v2 )" "\xE2\x80\x9C" "final\xE2\x80\x9D" R"(","lufs":-14.25,"note":null,"ready":true,)"
            R"("reason":"same name","tempo":{"beatsPerBar":4,"bpm":120.0,"confidence":1.0,)"
            R"("detected":{"bpm":119.98,"downbeatS":0.247},"downbeatS":0.25,"source":"artist"},"tier":"probably"})");
}

// JSON has no way to write NaN or infinity, so such values become null just like absent ones, and
// the member itself stays.
TEST(PhoneRecords, AbsentAndNonFiniteValuesAreNull) {
  vc::SongVersion v;
  v.duration_s = std::numeric_limits<float>::infinity();
  v.confidence = std::numeric_limits<float>::quiet_NaN();
  v.tempo = vc::Tempo{kNaN, -kInf, 3, vc::TempoSource::Auto, 0.5, std::nullopt};
  v.lufs = kNaN;
  const auto j = json::parse(write_message(to_json_value(v)));
  for (const char* key : {"confidence", "durationS", "exportedAt", "lufs", "note"}) EXPECT_TRUE(j[key].is_null()) << key;
  // Compared as parsed values, since the order of members is checked elsewhere.
  EXPECT_EQ(j["tempo"], json::parse(R"({"beatsPerBar":3,"bpm":null,"confidence":0.5,"detected":null,)"
                                    R"("downbeatS":null,"source":"auto"})"));
  v.tempo.reset();
  EXPECT_TRUE(json::parse(write_message(to_json_value(v)))["tempo"].is_null());

  EXPECT_EQ(write_message(to_json_value(vc::ScanStatus{})),
            R"({"current":null,"done":0,"errors":[],"lastScanAt":null,"phase":"idle","queued":0})");
  EXPECT_EQ(write_message(to_json_value(vc::LibraryView{{}, {}, {}, "2026-01-01T00:00:00.000Z"})),
            R"({"review":[],"setAside":[],"songs":[],"updatedAt":"2026-01-01T00:00:00.000Z"})");
  // An unaligned version is written as "none", which differs from the name of the enumerator.
  EXPECT_EQ(write_message(to_json_value(vc::CompareVersion{"k", kInf, kNaN, {}, kNaN, vc::AlignMethod::Unaligned})),
            R"({"assetKey":"k","confidence":null,"durationS":null,"lufs":null,"method":"none","segments":[]})");
}

TEST(PhoneRecords, NumberTexts) {
  // 64-bit values through a segment's offset.
  const std::vector<std::pair<double, std::string>> cases = {
      {120.0, "120.0"},
      {120.5, "120.5"},
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e+16"},
      {2.5e21, "2.5e+21"},
      {0.00001, "0.00001"},
      {0.000015, "0.000015"},
      {0.000001, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {0.1 + 0.2, "0.30000000000000004"},
      {-3.25, "-3.25"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {kNaN, "null"},
      {-kInf, "null"},
  };
  // Whole numbers keep a ".0" and digits are the shortest that read back to the same double. Fixed
  // notation runs from 0.00001 to below 1e16; outside that range an exponent is used, with a plus
  // sign when positive. Negative zero keeps its sign.
  for (const auto& [value, text] : cases) {
    // The offset is the third field of Segment but comes first in the text, because offsetS sorts
    // before refEndS and refStartS.
    const auto out = write_message(to_json_value(vc::Segment{0, 0, value}));
    EXPECT_EQ(out, R"({"offsetS":)" + text + R"(,"refEndS":0.0,"refStartS":0.0})") << value;
  }
  // 32-bit values are widened, not written with their own shortest digits.
  const std::vector<std::pair<float, std::string>> short_cases = {
      {0.85f, "0.8500000238418579"}, {0.9f, "0.8999999761581421"}, {1.0f, "1.0"},
      {120.5f, "120.5"},             {1e-7f, "1.0000000116860974e-7"}, {3e15f, "3000000028082176.0"},
  };
  for (const auto& [value, text] : short_cases) {
    // Floats near 3e15 lie 268,435,456 apart, so 3e15f really holds 3000000028082176, and that is
    // the value written.
    vc::ReviewItem item;
    item.score = value;
    EXPECT_THAT(write_message(to_json_value(item)), testing::HasSubstr(R"("score":)" + text + ",")) << value;
  }
  // Counts stay integers, the whole 32-bit range included.
  EXPECT_THAT(write_message(to_json_value(vc::ScanStatus{vc::Phase::Scanning, 4294967295u, 4, {}, {}, {}})),
              testing::AllOf(testing::HasSubstr(R"("queued":4294967295})"), testing::HasSubstr(R"("done":4,)")));
}

// The desktop's form and the phone's carry the same values: only the order
// of the members and the text of 32-bit floats differ.
void expect_same_values(const json& desktop, const json& phone, bool short_floats, const std::string& where) {
  // The JSON parser types a non-negative integer as unsigned and a negative one as signed, so the
  // two count as one type. An integer against a float still fails: 120 and 120.0 are not taken as
  // equal here.
  ASSERT_EQ(desktop.type() == json::value_t::number_unsigned ? json::value_t::number_integer : desktop.type(),
            phone.type() == json::value_t::number_unsigned ? json::value_t::number_integer : phone.type())
      << where;
  if (desktop.is_object()) {
    // Plain json iterates in sorted order on both sides, so this compares which members exist, not
    // how they are ordered.
    std::vector<std::string> dk, pk;
    for (const auto& [k, v] : desktop.items()) dk.push_back(k);
    for (const auto& [k, v] : phone.items()) pk.push_back(k);
    ASSERT_EQ(dk, pk) << where;
    // A version or a review item: these three members are 32-bit floats.
    const bool holds_short = desktop.contains("tier") || desktop.contains("songId");
    // The parent decides which numbers are floats, because names repeat: a tempo and a compared
    // version also have a confidence, but theirs is 64-bit and must match exactly.
    for (const auto& [k, v] : desktop.items()) {
      const bool is_short = holds_short && (k == "confidence" || k == "durationS" || k == "score");
      expect_same_values(v, phone[k], is_short, where + "." + k);
    }
  } else if (desktop.is_array()) {
    ASSERT_EQ(desktop.size(), phone.size()) << where;
    for (size_t i = 0; i < desktop.size(); ++i)
      expect_same_values(desktop[i], phone[i], false, where + "[" + std::to_string(i) + "]");
  } else if (short_floats && desktop.is_number()) {
    const double p = phone.get<double>();
    // A number that survives the trip through float unchanged is a float's own value:
    // 0.8500000238418579 passes and 0.85 would not. The next check rounds the desktop's shorter
    // text to the same float. A null isn't a number and takes the plain comparison below.
    EXPECT_EQ(static_cast<double>(static_cast<float>(p)), p) << where << ": the phone gets the float's own value";
    EXPECT_EQ(static_cast<float>(desktop.get<double>()), static_cast<float>(p)) << where;
  } else {
    EXPECT_EQ(desktop, phone) << where;
  }
}

TEST(PhoneRecords, CarryTheSameValuesAsTheDesktopForm) {
  const auto lib = full_library();
  const auto cmp = full_compare();
  const auto status = busy_status();
  const std::vector<std::pair<std::string, std::string>> forms = {
      {vc::to_json(lib), write_message(to_json_value(lib))},
      {vc::to_json(cmp), write_message(to_json_value(cmp))},
      {vc::to_json(status), write_message(to_json_value(status))},
  };
  for (const auto& [desktop, phone] : forms) {
    SCOPED_TRACE(phone);
    // The root is never a float itself, so it starts with false; the flag is set anew for each
    // member on the way down.
    expect_same_values(json::parse(desktop), json::parse(phone), false, "$");
    expect_sorted_at_every_depth(ordered_json::parse(phone));
  }
  const auto& [desktop_lib, phone_lib] = forms[0];
  // The desktop writes a float with its own shortest digits, 0.85, where the phone's text shows
  // the widened value.
  EXPECT_THAT(desktop_lib, testing::HasSubstr(R"("confidence":0.85,)"));
  EXPECT_THAT(phone_lib, testing::HasSubstr(R"("confidence":0.8500000238418579,)"));
  EXPECT_THAT(phone_lib, testing::HasSubstr(R"("score":0.8500000238418579,)"));
  EXPECT_THAT(phone_lib, testing::HasSubstr(R"("C:\\Mixes\\song\u0001.wav")"));
  EXPECT_THAT(phone_lib, testing::HasSubstr("Is \xE2\x80\x9Cv2\xE2\x80\x9D the same song?"));
  EXPECT_THAT(phone_lib, testing::HasSubstr("\"kind\":\"not_music\""));
  EXPECT_THAT(phone_lib, testing::HasSubstr("bad\xEF\xBF\xBDname"));
}

TEST(PhoneMessages, ObjectsAreWrittenInByteOrderOfTheirKeys) {
  // Covers the cases where byte order could surprise: the empty key comes first, "Z" (0x5A) before
  // "a" (0x61), "name" before the longer "nameSource", and the accented letter, which starts with
  // 0xC3, after all ASCII.
  const json value = json::parse(R"({"b":[{"y":1,"x":2}],"a":true,"Z":null,"nameSource":"s","name":"n",)"
                                 "\"\xC3\xA9\":-5,\"\":{}}");
  EXPECT_EQ(write_message(value),
            R"({"":{},"Z":null,"a":true,"b":[{"x":2,"y":1}],"name":"n","nameSource":"s",)" "\"\xC3\xA9\":-5}");
}

TEST(PhoneMessages, AFragmentIndexIsReemittedSorted) {
  // Holds size twice, and the later value, 99, is kept. 1e3 is read as a float and written as
  // 1000.0, while the plain integers stay integers and the null in a fragment is passed on.
  const auto index = read_fragment_index(
      R"({"mime":"audio/mp4","size":1234,"init":800,"duration":12.345,)"
      R"("frags":[[0,800],[2,5000],[4.5,9000],[1e3,12000],[null,1]],"size":99})");
  ASSERT_TRUE(index);
  EXPECT_EQ(write_message(*index), R"({"duration":12.345,"frags":[[0,800],[2,5000],[4.5,9000],[1000.0,12000],)"
                                   R"([null,1]],"init":800,"mime":"audio/mp4","size":99})");
  EXPECT_EQ(keys_in_text_order(write_message(*index)), (std::vector<std::string>{"duration", "frags", "init", "mime", "size"}));

  // Refused are empty input, a cut-off object, two values in a row, invalid UTF-8 and nesting 65
  // deep.
  for (const std::string& bad : std::vector<std::string>{"", "{\"mime\":", "{} {}", "{\"mime\":\"a\xFF\"}",
                                                          std::string(65, '[') + std::string(65, ']')})
    EXPECT_FALSE(read_fragment_index(bad)) << bad;
  // Exactly 64 levels are still accepted. It is an array and not an object, so only the syntax and
  // the depth are judged here, not the members.
  EXPECT_TRUE(read_fragment_index(std::string(64, '[') + std::string(64, ']')));
}

// One error per failing file reaches a phone only up to a bound, in path
// order and each whole, so that its hello and status pushes stay within the
// 262,144 bytes phones advertise, however many files fail and however long
// their paths and FFmpeg's messages are.
TEST(PhoneRecords, AStatusCarriesTheFirstErrorsInPathOrderUpToABound) {
  const auto errors_of = [](size_t count, size_t path_bytes, size_t message_bytes) {
    vc::ScanStatus status{vc::Phase::Processing, 1, 2, "/mix/now.wav", {}, {}};
    for (size_t i = 0; i < count; ++i) {
      // Zero-padded to five digits, so for the counts used here text order equals index order and
      // the errors go in already sorted by path.
      std::string path = fmt::format("/mix/{:05}/", i);
      // The min keeps the unsigned subtraction from wrapping round when the prefix, 11 characters
      // for index 0, is already longer than path_bytes.
      path += std::string(path_bytes - std::min(path_bytes, path.size()), 'p');
      status.errors.push_back({path, std::string(message_bytes, 'm')});
    }
    return status;
  };
  struct Case {
    std::string what;
    vc::ScanStatus status;
    size_t kept;
  };
  // Two limits apply, a count and a byte total, and the smaller decides. For the long errors each
  // costs 4000 + 5000 + 25 = 9025 bytes, and the integer division leaves out the one that would
  // fit only in part. In the last case the first path alone uses up the room, so nothing is kept.
  const std::vector<Case> cases = {
      {"none", errors_of(0, 20, 20), 0},
      {"a few", errors_of(3, 20, 20), 3},
      {"exactly the count", errors_of(kPhoneScanErrors, 20, 20), kPhoneScanErrors},
      {"10,000 short ones", errors_of(10000, 40, 60), kPhoneScanErrors},
      // Deep paths and FFmpeg's four last lines: the bytes bound first (each
      // error costs its texts, 24 bytes of members and a comma).
      {"10,000 long ones", errors_of(10000, 4000, 5000), kPhoneScanErrorBytes / (4000 + 5000 + 25)},
      {"one longer than the whole room", errors_of(2, kPhoneScanErrorBytes, 10), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto phone = json::parse(write_message(to_json_value(c.status)));
    ASSERT_EQ(phone["errors"].size(), c.kept);
    for (size_t i = 0; i < c.kept; ++i) {
      // Comparing index by index proves that the kept errors are the first ones and that none was
      // shortened.
      EXPECT_EQ(phone["errors"][i]["path"], c.status.errors[i].path);
      EXPECT_EQ(phone["errors"][i]["message"], c.status.errors[i].message);
    }
    // The rest of the status is all there.
    EXPECT_EQ(phone["current"], "/mix/now.wav");
    EXPECT_EQ(phone["done"], 2);
    // Both messages embed the status, so each is held to the limit with its own surrounding
    // members; the hello also carries a 32-character id and a name.
    EXPECT_LT(hello_reply(c.status, std::string(32, 'a'), "Studio").size(), 262144u);
    EXPECT_LT(status_push(c.status).size(), 262144u);
  }
}

}  // namespace
}  // namespace peer
