/*
 * Tests the base helpers for errors, time texts, ids, channels, JSON, float ordering, files, text
 * cleaning and logging. Many tests walk a table of inputs and expected results and stream the
 * input into the check, so a failure names its case. Expected values are written out by hand,
 * except for the shortest number digits, which are compared with what std::to_chars finds. Bad
 * bytes are spelled as hex escapes, and the tables favour the edges of each range together with
 * their nearest neighbours outside.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <regex>
#include <thread>

#include "base/channel.h"
#include "base/error.h"
#include "base/files.h"
#include "base/float_order.h"
#include "base/id.h"
#include "base/json.h"
#include "base/json_read.h"
#include "base/log.h"
#include "base/text.h"
#include "base/time.h"

namespace {

// Each context wraps the error so far: display() lists the layers from the outermost in, text()
// gives the outermost alone. A request kind set at the bottom must still be found through a new
// layer, and an error made from text has no system code.
TEST(Error, DisplayJoinsCausesAndKeepsRequestKind) {
  base::Error e = base::Error("disk full").context("writing x").context("opening y");
  EXPECT_EQ(e.display(), "opening y: writing x: disk full");
  EXPECT_EQ(e.text(), "opening y");
  auto nf = base::Error::not_found("the listening copy of k isn't ready");
  EXPECT_EQ(nf.display(), "the listening copy of k isn't ready");
  EXPECT_EQ(nf.debug(), "NotFound(\"the listening copy of k isn't ready\")");
  EXPECT_EQ(nf.context("decoding").request_kind(), base::RequestKind::NotFound);
  EXPECT_FALSE(e.code());
}

// A context layer has no code of its own, so the lookup must go on to the cause. With two codes in
// the chain, the outer not_a_directory wins over the inner no_such_file_or_directory.
TEST(Error, TheSystemsCodeSurvivesContext) {
  const base::Error gone = base::system_error(ENOENT).context("reading x");
  EXPECT_EQ(gone.code(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(gone.display(), "reading x: " + std::generic_category().message(ENOENT));
  const base::Error ec = base::system_error(std::make_error_code(std::errc::not_a_directory));
  EXPECT_EQ(ec.code(), std::errc::not_a_directory);
  // The outermost code is the one that tells.
  EXPECT_EQ(ec.with_cause(gone).code(), std::errc::not_a_directory);
}

TEST(TimeText, AlwaysThreeFractionDigitsAndZ) {
  EXPECT_EQ(base::millis_to_rfc3339(0), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(base::millis_to_rfc3339(1768404612026), "2026-01-14T15:30:12.026Z");
  EXPECT_EQ(base::millis_to_rfc3339(1768404612000), "2026-01-14T15:30:12.000Z");
  // One millisecond before the epoch must borrow from the day before.
  EXPECT_EQ(base::millis_to_rfc3339(-1), "1969-12-31T23:59:59.999Z");
  // The ends of the four-digit years, and what lies beyond them.
  EXPECT_EQ(base::millis_to_rfc3339(253402300799999), "9999-12-31T23:59:59.999Z");
  EXPECT_EQ(base::millis_to_rfc3339(-62167219200000), "0000-01-01T00:00:00.000Z");
  // The first two lie one millisecond beyond either end; the extremes check that nothing overflows
  // on the way to the fallback.
  for (int64_t outside : {int64_t{253402300800000}, int64_t{-62167219200001}, INT64_MAX, INT64_MIN})
    EXPECT_EQ(base::millis_to_rfc3339(outside), "1970-01-01T00:00:00.000Z") << outside;
  EXPECT_EQ(base::compact_stamp(1768404612026), "20260114T153012026Z");
  // 10 characters of date, "T", 12 of time and "Z".
  EXPECT_EQ(base::now_rfc3339().size(), 24u);
}

TEST(NewId, Version7FormAndCreationOrderWithinOneMillisecond) {
  // The 7 is the version digit, and [89ab] holds the two variant bits.
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::vector<std::string> ids;
  // 5000 ids in one millisecond are more than the 12 bits after the version digit can tell apart
  // (4096), so the order can't rest on those bits alone.
  for (int i = 0; i < 5000; ++i) ids.push_back(base::new_id_at(1768404612026));
  // 26 milliseconds earlier than the ids before, yet these must sort after them.
  for (int i = 0; i < 100; ++i) ids.push_back(base::new_id_at(1768404612000));  // clock went back
  ids.push_back(base::new_id());
  for (auto& id : ids) ASSERT_TRUE(std::regex_match(id, form)) << id;
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  // is_sorted accepts equal neighbours, so duplicates need their own check.
  EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
  // The leading 48 bits are the time: 0x019bbd20f3ba is 1768404612026.
  EXPECT_EQ(ids.front().substr(0, 13), "019bbd20-f3ba");
}

// The channel must stay open as long as one sender is left: tx2 and the thread's copy go first,
// and only the end of tx closes it.
TEST(Channel, DeliversInOrderAndClosesWhenSendersGo) {
  auto [tx, rx] = base::channel<int>();
  {
    auto tx2 = tx;
    std::thread t([tx2] {
      for (int i = 0; i < 100; ++i) tx2.send(i);
    });
    // Joined before the first recv(), so all 100 sends must finish without a reader.
    t.join();
  }
  for (int i = 0; i < 100; ++i) EXPECT_EQ(rx.recv(), i);
  int v = 0;
  // The queue is empty but tx still lives, hence Timeout and not Closed.
  EXPECT_EQ(rx.recv_for(std::chrono::milliseconds(5), v), base::RecvStatus::Timeout);
  { auto gone = std::move(tx); }
  EXPECT_EQ(rx.recv(), std::nullopt);
  EXPECT_EQ(rx.recv_for(std::chrono::milliseconds(5), v), base::RecvStatus::Closed);
}

// The count goes to 1 for the value already waiting, to 3 after two sends, and to 4 when the last
// sender goes.
TEST(Channel, NotifiesEachArrivalAndTheLastSendersGoingUntilReplaced) {
  auto [tx, rx] = base::channel<int>();
  tx.send(1);
  int calls = 0;
  rx.set_notify([&] { ++calls; });
  EXPECT_EQ(calls, 1);  // a value was already waiting
  tx.send(2);
  tx.send(3);
  EXPECT_EQ(calls, 3);
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(rx.try_recv(), i);
  // An empty queue alone doesn't count as closed.
  EXPECT_FALSE(rx.closed());
  { auto gone = std::move(tx); }
  EXPECT_EQ(calls, 4);
  EXPECT_TRUE(rx.closed());
  rx.set_notify({});
  auto [tx2, rx2] = base::channel<int>();
  // Nothing is waiting in this channel, so setting the callback doesn't call it; once it is
  // replaced, the send below must not reach it either.
  rx2.set_notify([&] { ++calls; });
  rx2.set_notify({});
  tx2.send(4);
  EXPECT_EQ(calls, 4);
}

// A send succeeds without anyone receiving, as long as the receiver exists.
TEST(Channel, SendFailsOnceReceiverIsGone) {
  auto [tx, rx] = base::channel<int>();
  EXPECT_TRUE(tx.send(1));
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.send(2));
}

// f64 keeps a ".0" on whole numbers, and the sign of zero. Plain notation still holds at 1e15 and
// 0.00001, while 1e16 and 1.5e-7 take an exponent.
TEST(JsonNumbers, FormsOfTheDeclaredRecords) {
  struct Case {
    double v;
    const char* f64;
  } cases[] = {{120, "120.0"},      {1000000, "1000000.0"}, {120.5, "120.5"}, {0.5, "0.5"},
               {0.00001, "0.00001"}, {1e16, "1e+16"},       {1.5e-7, "1.5e-7"}, {2.5e21, "2.5e+21"},
               {0.0, "0.0"},         {-0.0, "-0.0"},        {-3.25, "-3.25"},  {1e15, "1000000000000000.0"}};
  for (auto& c : cases) EXPECT_EQ(base::json::f64(c.v), c.f64) << c.v;
  // Widened to double, 0.85f shows its rounding error; f32 must find the shortest digits that
  // identify the float.
  EXPECT_EQ(base::json::f64(static_cast<double>(0.85f)), "0.8500000238418579");
  EXPECT_EQ(base::json::f32(0.85f), "0.85");
  EXPECT_EQ(base::json::f32(0.9f), "0.9");
  EXPECT_EQ(base::json::f32(1.0f), "1.0");
  EXPECT_EQ(base::json::f32(1e-7f), "1e-7");
  // JSON has no NaN or infinity, so both become null.
  EXPECT_EQ(base::json::f64(std::nan("")), "null");
  // This form drops the ".0", and the sign of zero with it.
  EXPECT_EQ(base::json::integral_or_shortest(4.0), "4");
  EXPECT_EQ(base::json::integral_or_shortest(-0.0), "0");
  EXPECT_EQ(base::json::integral_or_shortest(183.456), "183.456");
  EXPECT_EQ(base::json::integral_or_shortest(2.09), "2.09");
  EXPECT_EQ(base::json::integral_or_shortest(INFINITY), "null");
}

TEST(JsonStrings, EscapesAndStringList) {
  // Only the quote, the backslash and the controls below 0x20 are escaped; the slash, DEL and
  // multi-byte characters pass as they are.
  EXPECT_EQ(base::json::quote("a\"b\\c/\x7f\n\x01\xe2\x80\x9c"), "\"a\\\"b\\\\c/\x7f\\n\\u0001\xe2\x80\x9c\"");
  EXPECT_EQ(base::json::string_list({}), "[]");
  EXPECT_EQ(base::json::string_list({"Bounces", "a\"b"}), "[\"Bounces\",\"a\\\"b\"]");
}

// An absent optional is written as null rather than left out. member() returns the string to
// append a value to, for values the writer has no method for.
TEST(JsonObject, MembersInTheOrderAddedWithoutSpaces) {
  std::string out;
  base::json::ObjectWriter o(out);
  o.text("a", "x\"y");
  o.opt_text("b", std::nullopt);
  o.boolean("c", true);
  o.whole("d", 7);
  o.text_list("e", {});
  o.raw("f", base::json::f64(4.0));
  base::json::append_list(o.member("g"), std::vector<int>{1, 2}, [](std::string& list, int v) { list += std::to_string(v); });
  o.close();
  EXPECT_EQ(out, R"({"a":"x\"y","b":null,"c":true,"d":7,"e":[],"f":4.0,"g":[1,2]})");
  std::string empty;
  // Closed without a member, the writer must still have opened the object.
  base::json::ObjectWriter(empty).close();
  EXPECT_EQ(empty, "{}");
}

// Long plain runs are copied in words of 8 bytes: a byte that needs escaping
// or replacing is found wherever it sits in a word.
TEST(JsonStrings, SpecialBytesAtEveryPlaceOfALongText) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    const char* piece;
    std::string written;
  } cases[] = {{"\"", "\\\""}, {"\\", "\\\\"}, {"\n", "\\n"}, {"\x1f", "\\u001f"}, {"\x7f", "\x7f"},
               {"\xc3\xa9", "\xc3\xa9"}, {"\xf0\x9f\x8e\xb5", "\xf0\x9f\x8e\xb5"}, {"\xff", r},
               {"\xe2\x82", r}, {"\xed\xa0\x80", r + r + r}};
  for (const auto& c : cases) {
    // Offsets 0 to 17 put the piece at each of the 8 places in a word at least twice. Filler
    // brings both sides to 19 bytes together, so plain words surround it.
    for (size_t at = 0; at <= 17; ++at) {
      const std::string before(at, 'a'), after(19 - at, 'b');
      EXPECT_EQ(base::json::quote(before + c.piece + after), "\"" + before + c.written + after + "\"")
          << c.piece << " at " << at;
      const bool ascii = static_cast<unsigned char>(c.piece[0]) < 0x80;
      // Plain means ASCII that needs no change. Of these pieces only DEL qualifies: "é" is written
      // unchanged but isn't ASCII.
      EXPECT_EQ(base::json::is_plain(before + c.piece + after), ascii && c.written == c.piece) << c.piece << " at " << at;
    }
  }
}

// What to_chars finds as the shortest digits, read off its scientific text.
template <class F>
std::pair<std::string, int> searched_digits(F v) {
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string text(buf, res.ptr);
  const size_t e = text.find('e');
  // For 120 the text is "1.2e+02", which gives the digits "12" and the exponent 2. The sign is
  // dropped here, so the caller compares it separately.
  std::string digits;
  for (char c : text.substr(0, e))
    if (c != '.' && c != '-') digits.push_back(c);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  return {digits, std::stoi(text.substr(e + 1))};
}

// Numbers rounded to a few places take a short way to their digits: it must
// give what the general search gives, at the places' edges and just off them.
TEST(JsonNumbers, FewPlacesGiveTheSearchedDigits) {
  std::vector<double> values = {0.0001, 0.00015, 1e-5, 0.3, 0.1 + 0.2, 120, 9.995, 999999.5, 1e15 - 1,
                                1e15, 1e15 + 2, 4503599627370495.5, 123456789012.3456, -14.137, -0.05};
  // A fixed seed makes the values repeatable; the unsigned arithmetic wraps by design.
  uint64_t state = 42;
  const auto next = [&] { return state = state * 6364136223846793005ull + 1442695040888963407ull; };
  const double scales[] = {1, 10, 100, 1000, 10000, 100000};
  for (int i = 0; i < 20000; ++i) {
    // The shift leaves 24 bits, so this is a whole number up to 16777215 divided by a power of
    // ten, with at most five places.
    const double v = static_cast<double>(next() >> 40) / scales[next() % 6];
    // The neighbours on either side differ in the last bit and usually need far more digits, so a
    // short way that rounds too freely is caught.
    values.insert(values.end(), {v, std::nextafter(v, 0.0), std::nextafter(v, 1e300), -v});
  }
  // Random bit patterns reach exponents that the scaled values never do. Infinities and NaNs have
  // no digits and are left out.
  for (int i = 0; i < 2000; ++i) {
    double bits;
    const uint64_t w = next();
    std::memcpy(&bits, &w, sizeof bits);
    if (std::isfinite(bits)) values.push_back(bits);
  }
  for (const double v : values) {
    const auto d = base::json::shortest_digits(v);
    EXPECT_EQ(std::make_pair(d.digits, d.exp), searched_digits(v)) << v;
    EXPECT_EQ(d.negative, std::signbit(v)) << v;
    const float f = static_cast<float>(v);
    // Many doubles lie beyond the range of float.
    if (!std::isfinite(f)) continue;
    const auto df = base::json::shortest_digits(f);
    EXPECT_EQ(std::make_pair(df.digits, df.exp), searched_digits(f)) << f;
  }
}

// Each number keeps the digits of its own type: 0.1f stays 0.1 instead of showing its widened
// value. UINT64_MAX must not pass through a double, which would round it.
TEST(JsonObject, NumberMembersInTheirOwnWidth) {
  // Starts with a bracket to show that the writer appends to what is there.
  std::string out = "[";
  base::json::ObjectWriter o(out);
  o.f64("a", 0.1 + 0.2);
  o.f32("b", 0.1f);
  o.f64("c", 1e16);
  o.f32("d", 1e13f);
  o.f64("e", -INFINITY);
  o.whole("f", UINT64_MAX);
  o.close();
  EXPECT_EQ(out, R"([{"a":0.30000000000000004,"b":0.1,"c":1e+16,"d":1e+13,"e":null,"f":18446744073709551615})");
  std::string appended = "x";
  base::json::append_f64(appended, 5e-324);
  base::json::append_f32(appended, 3.4028235e38f);
  // The two numbers stand side by side because the append functions add no separator.
  EXPECT_EQ(appended, "x5e-3243.4028235e+38");
}

// The total order gives a place to values that < can't rank: negative NaN comes first, positive
// NaN last, and -0.0 just before 0.0.
TEST(FloatOrder, KeysFollowTheTotalOrderAndReadBack) {
  constexpr float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<float> ascending{-nan, -inf, -1.5f, -std::numeric_limits<float>::denorm_min(), -0.0f, 0.0f,
                                     std::numeric_limits<float>::denorm_min(), 1.5f, inf, nan};
  for (size_t i = 0; i < ascending.size(); ++i) {
    const float back = base::from_total_order_key(base::total_order_key(ascending[i]));
    // Compared as bits, because NaN never equals itself and -0.0 == 0.0 would hide a lost sign.
    EXPECT_EQ(std::bit_cast<uint32_t>(back), std::bit_cast<uint32_t>(ascending[i])) << i;
    if (i) {
      EXPECT_LT(base::total_order_key(ascending[i - 1]), base::total_order_key(ascending[i])) << i;
    }
  }
}

// A name from disk may hold any bytes; the JSON text of it is still UTF-8.
TEST(JsonStrings, IllFormedBytesBecomeTheReplacementCharacter) {
  const std::string r = "\xEF\xBF\xBD";
  EXPECT_EQ(base::json::quote("Mix \xFF\xFE.wav"), "\"Mix " + r + r + ".wav\"");
  // The truncated sequence becomes one replacement, and the newline after it is still escaped, not
  // swallowed.
  EXPECT_EQ(base::json::quote("caf\xC3\xA9 \xE2\x82\n"), "\"caf\xC3\xA9 " + r + "\\n\"");
  EXPECT_EQ(base::json::string_list({"a\xC0\xAF"}), "[\"a" + r + r + "\"]");
  // With exceptions off, a text that doesn't parse gives a discarded value, which is_string() then
  // rejects.
  const auto parsed = nlohmann::json::parse(base::json::quote("/home/\xED\xA0\x80/x\x80"), nullptr, false);
  ASSERT_TRUE(parsed.is_string());
  EXPECT_EQ(parsed.get<std::string>(), "/home/" + r + r + r + "/x" + r);
}

TEST(Files, WholeFileRoundTripAndTheSystemsErrors) {
  namespace fs = std::filesystem;
  // The new id in the name keeps runs at the same time out of each other's folder.
  const fs::path dir = fs::temp_directory_path() / ("base-files-" + base::new_id());
  ASSERT_TRUE(base::create_directories(dir));
  const std::vector<uint8_t> bytes{0, 1, 2, 0xFF};
  // The bytes go to the first path and end up at the second, so the temporary name must be gone
  // afterwards.
  ASSERT_TRUE(base::write_file_atomically(dir / "f.tmp", dir / "f", bytes));
  EXPECT_FALSE(fs::exists(dir / "f.tmp"));
  EXPECT_EQ(base::read_file(dir / "f"), bytes);
  ASSERT_TRUE(base::write_file(dir / "f", std::string_view("ab")));  // truncates
  EXPECT_EQ(base::read_file(dir / "f"), (std::vector<uint8_t>{'a', 'b'}));

  const auto missing = base::read_file(dir / "none");
  // error() below is only meaningful on a failure, so the test stops here otherwise.
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), std::error_code(ENOENT, std::generic_category()).message());
  EXPECT_EQ(missing.error().code(), std::errc::no_such_file_or_directory);
  EXPECT_FALSE(base::read_file(dir));  // a folder opens but does not read
  EXPECT_FALSE(base::write_file(dir / "none" / "f", bytes));
  // The temporary file's folder doesn't exist, so this fails before the target is touched, as the
  // read below confirms.
  EXPECT_FALSE(base::write_file_atomically(dir / "none" / "f.tmp", dir / "f", bytes));
  EXPECT_EQ(base::read_file(dir / "f"), (std::vector<uint8_t>{'a', 'b'}));  // a failed write replaces nothing
  fs::remove_all(dir);
}

// How many replacements appear depends on how far the bytes were a valid beginning. E2 82 could
// still have become a character and counts once; in ED A0 80 the second byte is already out of
// range, so each byte counts alone.
TEST(Text, RepairReplacesEachMaximalIllFormedSubpartOnce) {
  const std::string r = "\xEF\xBF\xBD";
  const std::pair<std::string, std::string> cases[] = {
      {"plain é ☃ 𝄞", "plain é ☃ 𝄞"},
      {"a\xFF" "b", "a" + r + "b"},
      {"\xE2\x82", r},                 // a truncated sequence is one subpart
      {"\xC0\xAF", r + r},             // an overlong lead starts no sequence
      {"\xED\xA0\x80", r + r + r},     // a surrogate: the lead alone, then two strays
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\xF0\x9F\x98", r},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(base::text::repair_utf8(in), want) << in;
}

// The limit counts bytes, not characters. Ill-formed bytes are passed through unrepaired, so the
// result is a true prefix of the input.
TEST(Text, PrefixNeverEndsInsideACharacter) {
  struct Case {
    std::string text;
    size_t max;
    std::string want;
  };
  const Case cases[] = {
      {"abc", 5, "abc"},
      {"abc", 2, "ab"},
      {"a\xC3\xA9", 2, "a"},  // é would need three bytes
      {"a\xC3\xA9", 3, "a\xC3\xA9"},
      {"\xF0\x9F\x8E\xB5x", 3, ""},  // a four-byte character
      {"ab\xFF\xFF", 3, "ab\xFF"},   // each ill-formed byte is one step
      {"a\xE2\x82" "b", 3, "a\xE2\x82"},  // a truncated sequence is one step
      {"", 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(base::text::utf8_prefix(c.text, c.max), c.want) << c.text << " " << c.max;
}

// Covers the escapes, the characters that pass and the cut. In the case with DEL, its escape takes
// the output from 2 to 8 bytes; the next letter passes the limit, and the cut goes back to "ab".
// Some literals are split in two because a hex escape would otherwise swallow the letters that
// follow.
TEST(Text, ForLogLeavesNoControlAndCutsBetweenEscapes) {
  struct Case {
    std::string text;
    size_t max;
    std::string want;
  };
  const Case cases[] = {
      {"plain \xC3\xA9 text", 200, "plain \xC3\xA9 text"},
      {std::string("a\0b", 3), 200, "a\\u0000b"},
      {"tab\tline\nend\r", 200, "tab\\tline\\nend\\r"},
      {"back\\slash", 200, "back\\\\slash"},
      {"del\x7F", 200, "del\\u007f"},
      {"c1\xC2\x85\xC2\x9F", 200, "c1\\u0085\\u009f"},
      {"bidi\xE2\x80\xAE\xE2\x81\xA6\xE2\x80\x8F\xD8\x9C", 200, "bidi\\u202e\\u2066\\u200f\\u061c"},
      {"sep\xE2\x80\xA8", 200, "sep\\u2028"},
      // Invisible characters that could hide text: the zero-width ones, the
      // invisible operators, the deprecated format characters, the byte-order
      // mark and the tag characters; their neighbours pass.
      {"zw\xE2\x80\x8B\xE2\x80\x8C\xE2\x80\x8D", 200, "zw\\u200b\\u200c\\u200d"},
      {"op\xE2\x81\xA0\xE2\x81\xA4\xE2\x81\xAA\xE2\x81\xAF", 200, "op\\u2060\\u2064\\u206a\\u206f"},
      {"bom\xEF\xBB\xBF", 200, "bom\\ufeff"},
      {"tag\xF3\xA0\x80\x80\xF3\xA0\x81\x81\xF3\xA0\x81\xBF", 200, "tag\\U000e0000\\U000e0041\\U000e007f"},
      {"near\xE2\x80\x8A\xE2\x81\x9F\xE2\x81\xA5\xEF\xBB\xBE\xF3\xA0\x82\x80", 200,
       "near\xE2\x80\x8A\xE2\x81\x9F\xE2\x81\xA5\xEF\xBB\xBE\xF3\xA0\x82\x80"},
      {"bad\xFF\xE2\x82", 200, "bad\\xff\\xe2\\x82"},
      {"abcdef", 6, "abcdef"},  // fits exactly: no mark
      {"abcdefg", 6, "abc..."},
      {"ab\x7F" "cdef", 8, "ab..."},          // an escape is never cut in half
      {"a\xC3\xA9\xC3\xA9\xC3\xA9", 6, "a\xC3\xA9..."},  // nor a character
      {"", 0, ""},
      {"abcd", 0, "..."},  // the bound is at least the mark
  };
  for (const auto& c : cases) {
    const std::string got = base::text::for_log(c.text, c.max);
    EXPECT_EQ(got, c.want) << c.text << " " << c.max;
    EXPECT_LE(got.size(), std::max<size_t>(c.max, 3));
  }
  // Every byte value, alone and in a long run: nothing below 0x20, no DEL.
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  // The doubled input escapes to 1588 bytes, so the first two limits cut it and the last doesn't.
  for (const size_t max : {size_t{10}, size_t{200}, size_t{5000}}) {
    const std::string got = base::text::for_log(all + all, max);
    EXPECT_LE(got.size(), max);
    for (const char ch : got) {
      const auto u = static_cast<unsigned char>(ch);
      EXPECT_TRUE(u >= 0x20 && u != 0x7F) << max;
    }
    // Repair changes only ill-formed text, so equality shows that the output is valid UTF-8 even
    // after a cut.
    EXPECT_EQ(base::text::repair_utf8(got), got);
  }
}

TEST(Text, WhiteSpaceIsUnicodesPropertyAndTrimStopsAtIllFormedBytes) {
  for (char32_t c : {0x09, 0x0A, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F,
                     0x3000})
    EXPECT_TRUE(base::text::is_white_space(c)) << static_cast<uint32_t>(c);
  // Neighbours of the ranges, and zero-width characters that look like spaces but lack the
  // property.
  for (char32_t c : {0x08, 0x0E, 0x1F, 0x41, 0x180E, 0x200B, 0x2060, 0xFEFF})
    EXPECT_FALSE(base::text::is_white_space(c)) << static_cast<uint32_t>(c);
  EXPECT_EQ(base::text::trim_white_space("\xE3\x80\x80 a b\xC2\xA0\t"), "a b");
  // The ill-formed bytes at either end are kept and stop the trimming, while the spaces outside
  // them go.
  EXPECT_EQ(base::text::trim_white_space(" \xFF a \xE2\x80 "), "\xFF a \xE2\x80");
  EXPECT_EQ(base::text::trim_white_space(" \u2003 "), "");
  EXPECT_EQ(base::text::trim_white_space(""), "");
}

// The ranges' edges, from Unicode 15's DerivedCoreProperties (ICU 72 agrees
// on every code point).
TEST(Text, ControlsLeaveWhereverTheyStandAndInvisiblesOnlyAtTheEnds) {
  for (char32_t c : {0x00, 0x1F, 0x7F, 0x80, 0x9F, 0x061C, 0x200E, 0x200F, 0x202A, 0x202E, 0x2066, 0x2069})
    EXPECT_TRUE(base::text::is_control_or_bidi(c)) << static_cast<uint32_t>(c);
  // Just outside the ranges; the zero-width characters here are invisible but are neither controls
  // nor direction marks.
  for (char32_t c : {0x20, 0x7E, 0xA0, 0x200B, 0x200D, 0x2029, 0x202F, 0x2065, 0x206A, 0xFEFF})
    EXPECT_FALSE(base::text::is_control_or_bidi(c)) << static_cast<uint32_t>(c);
  for (char32_t c : {0x00AD, 0x034F, 0x061C, 0x115F, 0x1160, 0x17B4, 0x17B5, 0x180B, 0x180F, 0x200B, 0x200F, 0x202A,
                     0x202E, 0x2060, 0x2064, 0x2065, 0x206F, 0x3164, 0xFE00, 0xFE0F, 0xFEFF, 0xFFA0, 0xFFF0, 0xFFF8,
                     0x1BCA0, 0x1BCA3, 0x1D173, 0x1D17A, 0xE0000, 0xE0001, 0xE007F, 0xE0FFF})
    EXPECT_TRUE(base::text::is_invisible(c)) << static_cast<uint32_t>(c);
  for (char32_t c : {0x00, 0x20, 0x00AC, 0x034E, 0x0350, 0x17B6, 0x180A, 0x1810, 0x200A, 0x2010, 0x2029, 0x202F,
                     0x205F, 0x2070, 0xFDFF, 0xFE10, 0xFEFE, 0xFFF9, 0xFFFD, 0x1D17B, 0xDFFFF, 0xE1000})
    EXPECT_FALSE(base::text::is_invisible(c)) << static_cast<uint32_t>(c);

  // The first text needs its length of 6 given, or the string would end at the NUL inside it.
  const std::pair<std::string, std::string> removed[] = {
      {std::string("a\0b\x1F\x7F" "c", 6), "abc"},
      {"Good\u202eemaN", "GoodemaN"},
      {"\u2066x\u2069\u200e\u061c\xC2\x85", "x"},
      {"Z\u200dW\u200bJ \xFF\xE2\x82", "Z\u200dW\u200bJ \xFF\xE2\x82"},  // invisibles and bad bytes stay
  };
  for (const auto& [in, want] : removed) EXPECT_EQ(base::text::without_controls(in), want) << in;

  // White space and invisible characters may alternate at the ends, so both must go in one pass;
  // trimming one kind after the other would stop early.
  const std::pair<std::string, std::string> trimmed[] = {
      {"\u200b\u200b\u200b", ""},
      {"\ufeff \u2060Song\u200d\U000E0041\u00a0", "Song"},
      {"\u200b Z\u200dW\u200bJ \u200b", "Z\u200dW\u200bJ"},  // inside, they stay
      {"\u200b\xFF\u200b", "\xFF"},
      {"", ""},
  };
  for (const auto& [in, want] : trimmed) EXPECT_EQ(base::text::trim_invisible(in), want) << in;
}

// The debug line must not be recorded, which leaves a single record, with its arguments already
// formatted in.
TEST(Log, CaptureSeesTargetAndMessage) {
  base::log::Capture capture;
  base::log::get("vantry_core::db")->info("library database migrated to version {}", 2);
  base::log::get("vantry_core::db")->debug("hidden");
  auto recs = capture.records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].target, "vantry_core::db");
  EXPECT_EQ(recs[0].message, "library database migrated to version 2");
}

// The bad byte arrives through an argument, so the finished message has to be repaired, not just
// the format string.
TEST(Log, LinesReachTheSinksAsValidUtf8) {
  base::log::Capture capture;
  base::log::get("vantry_core::worker")->warn("scanning {} failed: {}", "/music/Mix \xFF.wav", "caf\xC3\xA9");
  const auto messages = capture.messages("vantry_core::worker");
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], "scanning /music/Mix \xEF\xBF\xBD.wav failed: caf\xC3\xA9");
}

// The limit is 64 levels: 64 pass and 65 fail, for arrays and objects alike.
TEST(JsonRead, RefusesDeepNestingBeforeAnyCopy) {
  const auto nested = [](size_t depth, char open, char close) {
    return std::string(depth, open) + std::string(depth, close);
  };
  EXPECT_TRUE(base::json::read(nested(64, '[', ']')));
  EXPECT_FALSE(base::json::read(nested(65, '[', ']')));
  // 100,000 deep is well inside a 1 MiB message; copying it would overflow the stack.
  EXPECT_FALSE(base::json::read(nested(100000, '[', ']')));
  std::string objects;
  for (int i = 0; i < 65; ++i) objects += "{\"a\":";
  objects.append("1").append(65, '}');
  EXPECT_FALSE(base::json::read(objects));
  // Brackets inside strings, escaped quotes included, are text, not nesting.
  const std::string in_text = "{\"k\":\"\\\"" + std::string(200, '[') + "\"}";
  const auto text_value = base::json::read(in_text);
  ASSERT_TRUE(text_value);
  // The parsed value is the one unescaped quote followed by the 200 brackets.
  EXPECT_EQ((*text_value)["k"].get<std::string>(), std::string(1, '"').append(200, '['));
}

TEST(JsonRead, MalformedInputGivesNone) {
  using namespace std::string_literals;
  // The s suffix keeps each literal's full length; as C strings, the texts would end at their
  // first NUL.
  for (const std::string& text : {""s, "{"s, "[1,]"s, "{\"a\":1} x"s, "\"\xFF\""s, "nul"s, "{\"a\" 1}"s,
                                 // A raw NUL, which nlohmann alone reads as the end of the input.
                                 "{\"t\":\"ping\",\"id\":1}\0{\"t\":\"get\""s, "{\"a\":1}\0\0"s, "\0"s, "[1,\0 2]"s})
    EXPECT_FALSE(base::json::read(text)) << text;
  // A repeated key is not an error: the last value wins.
  const auto repeated = base::json::read(R"({"a":1,"a":2})");
  ASSERT_TRUE(repeated);
  EXPECT_EQ((*repeated)["a"], 2);
}

}  // namespace
