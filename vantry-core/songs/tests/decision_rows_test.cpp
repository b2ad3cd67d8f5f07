/*
 * Checks how decisions about songs are validated and stored, against a library database opened in
 * a temporary folder and seeded with four songs. The fixture tests send a Decision through
 * apply_decision_row, then read grouping_decisions and songs back with SQL, so that both the
 * answer and what reached the tables are compared. The helpers share the fixture's one connection,
 * which is opened afresh for each test, so operation ids have to differ only within a test. The
 * last test takes the longer path through an opened core, where it also counts the events that a
 * stored, a repeated and a refused decision give rise to.
 */
#include "decision_rows.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "base/time.h"
#include "support/temp_dir.h"
#include "vantry_core/lib.h"
#include "base/sqlite.h"
#include "vantry_core_testing/library_db.h"
#include "vantry_core_testing/opened_core.h"

namespace vantry_core {
namespace {

using ::testing::ElementsAre;
using songs_test::TempDir;
using vantry_core_testing::open_library_db;
using Json = nlohmann::json;
using Kind = DecisionOutcome::Kind;

// Counts pieces, not bytes or characters: 60 copies of a four-byte emoji make 240 bytes, which the
// name limit counts as 120. Zero times gives empty text.
std::string repeat(std::string_view piece, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// ---- Checking and storing ----

// Songs: s1 "First" with A then B (by export time), s2 "Second" with C,
// s3 "Solo" with D, s4 "Empty" without versions. E is an asset in no song,
// F an asset whose duration is unknown.
class Decisions : public ::testing::Test {
 protected:
  // v2 goes in before v1 although it was exported a day later, so an expected list with key-a
  // before key-b can't be met by insertion order. The mix of durations matters too: key-c holds an
  // integer and key-f NULL, and the tempo cases depend on both. A fatal failure here makes gtest
  // skip the test body.
  void SetUp() override {
    auto c = open_library_db(tmp.path() / "data");
    ASSERT_TRUE(c) << c.error().display();
    conn = std::move(*c);
    exec(R"(
      INSERT INTO assets (key, status, duration_s) VALUES
        ('key-a', 'ready', 180.0), ('key-b', 'ready', 200.5), ('key-c', 'ready', 95),
        ('key-d', 'ready', 60.0), ('key-e', 'ready', 90.0), ('key-f', 'ready', NULL);
      INSERT INTO songs (id, display_name, name_source, created_at, updated_at) VALUES
        ('s1', 'First', 'auto', 't0', 't0'), ('s2', 'Second', 'auto', 't0', 't0'),
        ('s3', 'Solo', 'auto', 't0', 't0'), ('s4', 'Empty', 'auto', 't0', 't0');
      INSERT INTO versions (id, song_id, asset_key, label, exported_at, confidence, tier, reason) VALUES
        ('v2', 's1', 'key-b', 'b', '2026-01-02T00:00:00.000Z', 1, 'sure', 'r'),
        ('v1', 's1', 'key-a', 'a', '2026-01-01T00:00:00.000Z', 1, 'sure', 'r'),
        ('v3', 's2', 'key-c', 'c', '2026-01-03T00:00:00.000Z', 1, 'sure', 'r'),
        ('v4', 's3', 'key-d', 'd', NULL, 1, 'sure', 'r');
    )");
  }

  // Returns void because ASSERT_TRUE needs it. A failing statement ends this helper but not the
  // test that called it, which goes on with whatever the database then holds.
  void exec(const std::string& sql) {
    auto r = conn.exec(sql);
    ASSERT_TRUE(r) << r.error().display();
  }

  // The default id can be used for many refused decisions in a row: a refusal stores no row, so
  // the id stays free and the next call isn't taken for a duplicate.
  base::Result<DecisionOutcome> apply(const Decision& d, const std::string& op = "op-1") {
    return apply_decision_row(conn, d, op, "desktop");
  }

  // An aggregate without GROUP BY yields one row even for an empty table, so step must report a
  // row here and zero decisions read as 0.
  int64_t decision_count() {
    auto q = conn.prepare("SELECT count(*) FROM grouping_decisions");
    EXPECT_TRUE(q && *q->step());
    return q->int64(0);
  }

  // asset_keys and value stay raw JSON text, so the comparisons also catch a change in member
  // order or number format that parsing would hide. song_id and value are optional because NULL in
  // those columns has to be told from empty text.
  struct StoredRow {
    std::string id, kind, asset_keys;
    std::optional<std::string> song_id, value;
    std::string origin, op_id, created_at;
  };
  // Finds the row by operation id, not by kind or position, so tests that store several decisions
  // must give them different ids. Columns are read by index and must stay in the order of the
  // SELECT.
  StoredRow row(const std::string& op) {
    auto q = conn.prepare(
        "SELECT id, kind, asset_keys, song_id, value, origin, op_id, created_at FROM grouping_decisions WHERE op_id = ?1");
    EXPECT_TRUE(q);
    q->bind(1, op);
    EXPECT_TRUE(*q->step()) << "no row for " << op;
    return {q->text(0),     q->text(1), q->text(2), q->opt_text(3), q->opt_text(4),
            q->text(5),     q->text(6), q->text(7)};
  }

  // Gives name, name source and update time, in that order. The seeded time 't0' is no real
  // timestamp, so a write that touches updated_at shows up even if the name comes out the same.
  std::vector<std::string> song(const std::string& id) {
    auto q = conn.prepare("SELECT display_name, name_source, updated_at FROM songs WHERE id = ?1");
    EXPECT_TRUE(q);
    q->bind(1, id);
    EXPECT_TRUE(*q->step());
    return {q->text(0), q->text(1), q->text(2)};
  }

  // Declared before conn on purpose: members are destroyed in reverse order, so the connection is
  // closed before the folder holding its database goes away.
  TempDir tmp;
  base::sql::Connection conn;
};

TEST_F(Decisions, EveryFailedCheckAnswersItsMessageAndWritesNothing) {
  // NaN compares false with both bounds, so a range check written as "below 40 or above 300" would
  // let it through. Infinity tests the upper bound.
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  // Rows with two faults pin the order of the checks: Move of "nope" to "gone" reports the version
  // first, a blank or overlong name is reported before the missing song, and 300.01 BPM before the
  // downbeat at 500. Sixty emoji count 120, so the added x makes 121. Rejecting key-d from s3
  // leaves no other version to hold it against. The downbeat must lie below the duration, so 180.0
  // in a 180-second asset is refused, and key-f, whose duration is NULL, is answered as not in the
  // library.
  const std::vector<std::pair<Decision, std::string>> cases = {
      {decision::Merge{{}}, "pick at least two songs to merge"},
      {decision::Merge{{"s1", "s1"}}, "pick at least two songs to merge"},
      {decision::Merge{{"s1", "gone", "s2"}}, "one of those songs no longer exists"},
      {decision::Merge{{"gone", "s1"}}, "one of those songs no longer exists"},
      {decision::Split{"key-e"}, "that version isn't in the library"},
      {decision::Split{"key-d"}, "that version is already a song of its own"},
      {decision::Move{"key-e", "s1"}, "that version isn't in the library"},
      {decision::Move{"nope", "gone"}, "that version isn't in the library"},
      {decision::Move{"key-a", "gone"}, "that song no longer exists"},
      {decision::Move{"key-a", "s1"}, "it's already in that song"},
      {decision::Rename{"s1", " \t\u3000 "}, "a song needs a name"},
      {decision::Rename{"gone", ""}, "a song needs a name"},
      {decision::Rename{"gone", "Name"}, "that song no longer exists"},
      // Past the rename sheet's 120 characters, counted as the page counts
      // them: a character beyond U+FFFF (an emoji) counts two.
      {decision::Rename{"s1", std::string(121, 'x')}, "a song name can't be longer than 120 characters"},
      {decision::Rename{"s1", repeat("\U0001F3B5", 60) + "x"}, "a song name can't be longer than 120 characters"},
      {decision::Rename{"s1", std::string(250000, 'x')}, "a song name can't be longer than 120 characters"},
      {decision::Rename{"gone", std::string(121, 'x')}, "a song name can't be longer than 120 characters"},
      {decision::NotMusic{"nope"}, "that file isn't in the library"},
      {decision::SetAside{{}}, "pick something to set aside"},
      {decision::SetAside{{"key-e", "nope"}}, "that file isn't in the library"},
      {decision::Restore{"nope"}, "that file isn't in the library"},
      {decision::Confirm{"key-e"}, "that version isn't in the library"},
      {decision::Reject{"key-a", "gone"}, "that song no longer exists"},
      {decision::Reject{"key-d", "s3"}, "nothing to keep it apart from"},
      {decision::Reject{"anything", "s4"}, "nothing to keep it apart from"},
      {decision::Tempo{"nope", 120.0, std::nullopt}, "that file isn't in the library"},
      {decision::Tempo{"key-f", std::nullopt, std::nullopt}, "that file isn't in the library"},
      {decision::Tempo{"key-a", 39.99, std::nullopt}, "the tempo must be between 40 and 300 BPM"},
      {decision::Tempo{"key-a", 300.01, 500.0}, "the tempo must be between 40 and 300 BPM"},
      {decision::Tempo{"key-a", nan, std::nullopt}, "the tempo must be between 40 and 300 BPM"},
      {decision::Tempo{"key-a", inf, std::nullopt}, "the tempo must be between 40 and 300 BPM"},
      {decision::Tempo{"key-a", std::nullopt, 180.0}, "the first bar must start inside the song"},
      {decision::Tempo{"key-a", 120.0, -0.001}, "the first bar must start inside the song"},
      {decision::Tempo{"key-a", std::nullopt, nan}, "the first bar must start inside the song"},
      {decision::Tempo{"key-c", std::nullopt, 95.0}, "the first bar must start inside the song"},
  };
  // The cases run one after another on one database, so a row written by mistake would also turn
  // the next case into a duplicate and fail it.
  for (const auto& [d, message] : cases) {
    auto r = apply(d);
    ASSERT_FALSE(r) << message;
    EXPECT_EQ(r.error().display(), message);
    // A refusal can be told from a failing database: asking again won't help.
    EXPECT_EQ(r.error().request_kind(), base::RequestKind::Refused) << message;
  }
  // One look after the loop covers the whole table, since a stray row or a changed song would
  // still be there.
  EXPECT_EQ(decision_count(), 0);
  EXPECT_THAT(song("s1"), ElementsAre("First", "auto", "t0"));
}

// The id alone decides. Of the repeats sent under op-same, the empty Merge would be refused if it
// were checked, and the Rename would change s1 if it were carried out; both come back as
// duplicates, and neither leaves a trace.
TEST_F(Decisions, RepeatedOperationIdIsADuplicateBeforeAnyCheck) {
  auto first = apply(decision::Confirm{"key-a"}, "op-same");
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(first->kind, Kind::Stored);
  for (const Decision& d : {Decision(decision::Confirm{"key-a"}), Decision(decision::Merge{{}}),
                            Decision(decision::Rename{"s1", "Changed"})}) {
    auto again = apply(d, "op-same");
    ASSERT_TRUE(again) << again.error().display();
    EXPECT_EQ(again->kind, Kind::Duplicate);
    EXPECT_FALSE(again->hint);
  }
  EXPECT_EQ(decision_count(), 1);
  EXPECT_THAT(song("s1"), ElementsAre("First", "auto", "t0"));
}

// The cases share one database and build on one another's leftovers: after the merge of s1 and s2
// is stored, the split of key-b still finds it in s1 beside key-a. That holds because storing a
// decision leaves versions alone. Rename isn't in the table, as it does write to songs and has
// tests of its own.
TEST_F(Decisions, EachKindStoresItsRowAndHint) {
  // A value of "null" means the JSON text null in the column, not SQL NULL. An empty hint is
  // expected for kinds that give none, which differs from a hint with an empty key list, as when
  // key-d moves to the empty s4.
  struct Case {
    Decision decision;
    std::string kind, asset_keys;
    std::optional<std::string> song_id;
    std::string value;
    std::optional<RegroupHint> hint;
  };
  // The first song picked is the target, and repeats are dropped: s1, s2, s1 is stored as s1, s2.
  // Merging s4 with s3 therefore targets s4 although it has no version. For a move of key-a to s2,
  // "against" holds what stays behind in s1 (key-b) and "with" what is already in s2 (key-c).
  // Setting aside key-b, key-e, key-b keeps two keys and names the song of key-b, as key-e belongs
  // to none.
  const std::vector<Case> cases = {
      {decision::Merge{{"s1", "s2", "s1"}}, "merge", R"(["key-a","key-b","key-c"])", "s1", R"({"songs":["s1","s2"]})",
       RegroupHint{"s1", {"key-a", "key-b", "key-c"}}},
      {decision::Merge{{"s4", "s3"}}, "merge", R"(["key-d"])", "s4", R"({"songs":["s4","s3"]})",
       RegroupHint{"s4", {"key-d"}}},
      {decision::Split{"key-b"}, "split", R"(["key-b"])", "s1", R"({"against":["key-a"]})", std::nullopt},
      {decision::Move{"key-a", "s2"}, "move", R"(["key-a"])", "s2", R"({"against":["key-b"],"from":"s1","with":["key-c"]})",
       RegroupHint{"s2", {"key-c"}}},
      {decision::Move{"key-d", "s4"}, "move", R"(["key-d"])", "s4", R"({"against":[],"from":"s3","with":[]})",
       RegroupHint{"s4", {}}},
      {decision::NotMusic{"key-c"}, "not_music", R"(["key-c"])", "s2", "null", std::nullopt},
      {decision::NotMusic{"key-e"}, "not_music", R"(["key-e"])", std::nullopt, "null", std::nullopt},
      {decision::SetAside{{"key-b", "key-e", "key-b"}}, "set_aside", R"(["key-b","key-e"])", "s1", R"({"song":"First"})",
       std::nullopt},
      {decision::SetAside{{"key-e"}}, "set_aside", R"(["key-e"])", std::nullopt, R"({"song":null})", std::nullopt},
      {decision::Restore{"key-d"}, "restore", R"(["key-d"])", std::nullopt, "null", std::nullopt},
      {decision::Confirm{"key-a"}, "confirm", R"(["key-a"])", "s1", R"({"with":["key-b"]})", std::nullopt},
      {decision::Confirm{"key-d"}, "confirm", R"(["key-d"])", "s3", R"({"with":[]})", std::nullopt},
      {decision::Reject{"key-e", "s1"}, "reject", R"(["key-e"])", "s1", R"({"against":["key-a","key-b"]})",
       std::nullopt},
      {decision::Reject{"key-a", "s1"}, "reject", R"(["key-a"])", "s1", R"({"against":["key-b"]})", std::nullopt},
      {decision::Tempo{"key-a", 120.0, 0.5}, "tempo", R"(["key-a"])", "s1", R"({"bpm":120.0,"downbeatS":0.5})",
       std::nullopt},
      {decision::Tempo{"key-e", std::nullopt, std::nullopt}, "tempo", R"(["key-e"])", std::nullopt,
       R"({"bpm":null,"downbeatS":null})", std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    // The counter gives the cases op-1, op-2 and so on; a repeated id would be answered as
    // Duplicate and store nothing.
    const std::string op = fmt::format("op-{}", ++n);
    // Taken before the call as a lower bound for created_at. Timestamps of one fixed-width form
    // sort as text in time order, and the later check allows equality because both may fall in the
    // same millisecond.
    const std::string before = base::now_rfc3339();
    auto r = apply_decision_row(conn, c.decision, op, "phone:0123abcd");
    ASSERT_TRUE(r) << c.kind << ": " << r.error().display();
    EXPECT_EQ(r->kind, Kind::Stored);
    EXPECT_EQ(r->hint, c.hint) << c.value;
    const StoredRow stored = row(op);
    EXPECT_EQ(stored.kind, c.kind);
    EXPECT_EQ(stored.asset_keys, c.asset_keys);
    EXPECT_EQ(stored.song_id, c.song_id) << c.value;
    EXPECT_EQ(stored.value, c.value);
    EXPECT_EQ(stored.origin, "phone:0123abcd");
    EXPECT_EQ(stored.op_id, op);
    // A UUID in text form has 36 characters. Index 14 follows eight digits, a hyphen, four digits
    // and another hyphen, which is where the version digit stands, so this expects version 7.
    EXPECT_EQ(stored.id.size(), 36u);
    EXPECT_EQ(stored.id[14], '7') << stored.id;
    // Ten characters of date, the T, twelve of time with milliseconds and the Z make 24.
    EXPECT_EQ(stored.created_at.size(), 24u);
    EXPECT_EQ(stored.created_at.back(), 'Z');
    EXPECT_GE(stored.created_at, before);
  }
  // One row per decision, even for a merge or a set-aside that covers several assets.
  EXPECT_EQ(decision_count(), static_cast<int64_t>(cases.size()));
  // Storing changes nothing else: songs and versions are the regroup pass's.
  EXPECT_THAT(song("s1"), ElementsAre("First", "auto", "t0"));
}

// Shows that 40 and 300 themselves are accepted and that numbers are neither rounded nor clamped
// on the way in. Rounding for display is a matter for the library snapshot.
TEST_F(Decisions, TempoBoundsAndNumbersAreStoredUnchanged) {
  struct Case {
    Decision decision;
    std::string value;
  };
  // Values that a fixed number of decimals would spoil: 300/7 needs 17 significant digits, 0.1 +
  // 0.2 isn't 0.3, and 1e-7 would become zero. Negative zero passes the downbeat check, being no
  // less than zero, and keeps its sign. 179.999 and 200.49 lie just inside durations of 180 and
  // 200.5 seconds.
  const std::vector<Case> cases = {
      {decision::Tempo{"key-a", 40.0, 0.0}, R"({"bpm":40.0,"downbeatS":0.0})"},
      {decision::Tempo{"key-a", 300.0, -0.0}, R"({"bpm":300.0,"downbeatS":-0.0})"},
      {decision::Tempo{"key-a", 127.996, 179.999}, R"({"bpm":127.996,"downbeatS":179.999})"},
      {decision::Tempo{"key-a", 300.0 / 7, 1e-7}, R"({"bpm":42.857142857142854,"downbeatS":1e-7})"},
      {decision::Tempo{"key-a", 120.5, 0.1 + 0.2}, R"({"bpm":120.5,"downbeatS":0.30000000000000004})"},
      {decision::Tempo{"key-b", std::nullopt, 200.49}, R"({"bpm":null,"downbeatS":200.49})"},
      // An integer duration column reads as a float.
      {decision::Tempo{"key-c", 90.0, 94.5}, R"({"bpm":90.0,"downbeatS":94.5})"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string op = fmt::format("t-{}", ++n);
    auto r = apply(c.decision, op);
    ASSERT_TRUE(r) << c.value << ": " << r.error().display();
    const std::string stored = row(op).value.value_or("");
    EXPECT_EQ(stored, c.value);
    // What is stored reads back as the same numbers.
    const auto& t = std::get<decision::Tempo>(c.decision);
    const Json back = Json::parse(stored);
    // An absent number is stored as JSON null, which get<double> would refuse by throwing; the
    // text comparison above already covers it.
    if (t.bpm) {
      EXPECT_EQ(back["bpm"].get<double>(), *t.bpm);
    }
    if (t.downbeat_s) {
      EXPECT_EQ(back["downbeatS"].get<double>(), *t.downbeat_s);
      // Needed besides the equality check, because -0.0 == 0.0 is true and a lost sign would go
      // unnoticed.
      EXPECT_EQ(std::signbit(back["downbeatS"].get<double>()), std::signbit(*t.downbeat_s));
    }
  }
}

// A rename writes two tables: songs gets the trimmed name, the source "artist" and a new time, and
// grouping_decisions gets a row with the name as JSON. The no-break space at the end counts as
// white space and goes too.
TEST_F(Decisions, RenameTrimsAndWritesTheNameWithItsRow) {
  auto r = apply(decision::Rename{"s1", "  New Title \u00a0"}, "op-r");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->kind, Kind::Stored);
  EXPECT_FALSE(r->hint);
  const auto s = song("s1");
  EXPECT_EQ(s[0], "New Title");
  EXPECT_EQ(s[1], "artist");
  EXPECT_EQ(s[2].size(), 24u);
  EXPECT_NE(s[2], "t0");
  const StoredRow stored = row("op-r");
  EXPECT_EQ(stored.kind, "rename");
  // The row records the assets that s1 holds at the time of the rename, although the decision
  // itself names none.
  EXPECT_EQ(stored.asset_keys, R"(["key-a","key-b"])");
  EXPECT_EQ(stored.song_id, "s1");
  EXPECT_EQ(stored.value, R"("New Title")");

  // 120 characters, the white space around them trimmed first: as many
  // emoji as fit, two-byte letters, and a bad byte counting once.
  for (const std::string& name : {"  " + std::string(120, 'x') + "\t", repeat("\U0001F3B5", 60),
                                  repeat("\u00e9", 119) + "\xFF"}) {
    // The byte lengths are 123, 240 and 239, so the ids differ and no name is taken for a repeat
    // of the one before.
    const std::string op = "op-long-" + std::to_string(name.size());
    ASSERT_TRUE(apply(decision::Rename{"s3", name}, op)) << name;
    EXPECT_EQ(song("s3")[0], base::text::trim_white_space(name));
  }

  // Quotes and a backslash tell the two forms apart: songs holds the plain text, the decision row
  // the escaped JSON string. The é stays as it is in both.
  ASSERT_TRUE(apply(decision::Rename{"s4", "Say \"hi\"\\ é"}, "op-r2"));
  EXPECT_EQ(song("s4")[0], "Say \"hi\"\\ é");
  EXPECT_EQ(row("op-r2").value, R"("Say \"hi\"\\ é")");
  EXPECT_EQ(row("op-r2").asset_keys, "[]");
}

// Desktop and phones send their renames here alike, and the stored name
// reaches every phone: nothing in it may hide, forge or reorder it.
TEST_F(Decisions, RenameTakesOutControlsAndRefusesANameThatShowsNothing) {
  // typed is a std::string, not a C string, because some names contain a NUL byte that would cut a
  // C string short.
  struct Case {
    std::string typed;
    std::optional<std::string> stored;  // none: refused
  };
  // Hidden characters go first and white space is trimmed afterwards, so the blank behind the
  // leading U+200B is removed as well. Of an escape sequence only the control character goes: ESC
  // [2J leaves "[2J" in the name. The bytes C2 9B are the control U+009B in UTF-8. The last name
  // has 121 characters as typed but 120 once U+202E is gone, so it fits.
  const Case cases[] = {
      {std::string(5, '\0'), std::nullopt},
      {repeat("\u200b", 5), std::nullopt},
      {"\ufeff\u2060\u00ad \u200d\U000E0020\t\x1F\u202e", std::nullopt},
      {"Good\u202eemaN", "GoodemaN"},
      {std::string("Fi") + '\0' + "nal\x1B[2J Mix\x7F\xC2\x9B", "Final[2J Mix"},
      {"\u2067Title\u2069 (mix)\u200f", "Title (mix)"},
      {"\u200b Deep\u00a0Blue \ufeff", "Deep\u00a0Blue"},
      // Inside a name, joiners are part of what it shows.
      {"Band \U0001F468\u200d\U0001F469\u200d\U0001F467 v2", "Band \U0001F468\u200d\U0001F469\u200d\U0001F467 v2"},
      // The bound counts what is stored.
      {std::string(120, 'x') + "\u202e", std::string(120, 'x')},
  };
  int op = 0;
  for (const auto& c : cases) {
    const std::string op_id = "op-hidden-" + std::to_string(++op);
    auto r = apply(decision::Rename{"s1", c.typed}, op_id);
    // A name with nothing left is refused like a blank one and stores no row, so there is nothing
    // further to compare.
    if (!c.stored) {
      ASSERT_FALSE(r) << c.typed;
      EXPECT_EQ(r.error().display(), "a song needs a name") << c.typed;
      EXPECT_EQ(r.error().request_kind(), base::RequestKind::Refused) << c.typed;
      continue;
    }
    ASSERT_TRUE(r) << c.typed << ": " << r.error().display();
    EXPECT_EQ(song("s1")[0], *c.stored);
    EXPECT_EQ(row(op_id).value, Json(*c.stored).dump());
  }
  // Nine names less the three refused.
  EXPECT_EQ(decision_count(), 6);
}

TEST_F(Decisions, RenameWhoseRowCannotBeStoredKeepsTheOldName) {
  // In SQLite, RAISE(ABORT) undoes the failing statement but leaves an open transaction and its
  // earlier changes in place. The old name can thus survive a name written before the row only if
  // the whole transaction is rolled back.
  exec("CREATE TRIGGER refuse BEFORE INSERT ON grouping_decisions BEGIN SELECT RAISE(ABORT, 'disk on fire'); END;");
  auto r = apply(decision::Rename{"s1", "New Title"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "disk on fire");
  // None marks a failure of the database, in contrast to Refused, which the checks give for a
  // request that can't succeed.
  EXPECT_EQ(r.error().request_kind(), base::RequestKind::None);
  EXPECT_THAT(song("s1"), ElementsAre("First", "auto", "t0"));
  EXPECT_EQ(decision_count(), 0);
  // The connection is usable afterwards: no transaction was left open.
  exec("DROP TRIGGER refuse;");
  // Uses the default id a second time. The failed attempt left no row behind, so this is stored
  // and not answered as a duplicate.
  ASSERT_TRUE(apply(decision::Rename{"s1", "New Title"}));
  EXPECT_EQ(song("s1")[0], "New Title");
}

TEST_F(Decisions, DatabaseFailuresPassTheirTextOn) {
  // Split has to look key-a up in versions, so without that table it fails while reading, before
  // there is anything to store.
  exec("DROP TABLE versions;");
  auto r = apply(decision::Split{"key-a"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "no such table: versions");
  EXPECT_EQ(r.error().request_kind(), base::RequestKind::None);
}

// The core's default song organisation stores decisions through this unit.
TEST(DecisionsThroughTheCore, TempoDecisionIsStoredOncePerOperationId) {
  // The folder must outlive the core opened on it below, so it is declared first and destroyed
  // last.
  TempDir tmp;
  {
    // The inner block closes this connection before the core opens the same database.
    auto conn = open_library_db(tmp / "data");
    ASSERT_TRUE(conn);
    // The asset is stale and has no file, yet it takes a tempo: a known duration is enough,
    // 'ready' isn't required.
    ASSERT_TRUE(conn->exec("INSERT INTO assets (key, status, duration_s) VALUES ('key-a', 'stale', 10.0)"));
  }
  auto opened = vantry_core_testing::open_core({tmp / "data", tmp / "cache", std::nullopt});
  ASSERT_TRUE(opened) << opened.error().display();
  Vantry* v = &opened->vantry();
  // Holding the regroup lock keeps the worker's first pass, and its own
  // library-changed, out of the count.
  auto regroup_guard = opened->hold_regroups();
  // Subscribed before the first decision, so that its event can't be missed.
  auto events = v->subscribe();
  const Decision tempo = decision::Tempo{"key-a", 98.5, std::nullopt};
  auto first = v->apply_decision(tempo, OpId("op-phone"), DecisionOrigin::phone("ab12"));
  ASSERT_TRUE(first) << first.error().display();
  // The repeat succeeds like the first call, so a phone that sends again after a lost answer sees
  // no error. It must not announce a second change.
  EXPECT_TRUE(v->apply_decision(tempo, OpId("op-phone"), DecisionOrigin::phone("ab12")));
  auto refused = v->decide_from_desktop(decision::Tempo{"key-a", 301.0, std::nullopt});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "the tempo must be between 40 and 300 BPM");

  int library_changed = 0;
  // try_recv drains what has been queued so far and ends at the first empty answer. The stored
  // decision accounts for the one event expected; the repeat and the refusal add none.
  while (auto e = events.try_recv())
    if (e->kind == CoreEvent::Kind::LibraryChanged) ++library_changed;
  EXPECT_EQ(library_changed, 1);
  regroup_guard.unlock();
  auto held = opened->connection();
  // The aggregates put the count and the stored texts in a single result row. With one decision in
  // the table, max gives that decision's own value and origin.
  auto q = held.conn.prepare("SELECT count(*), max(value), max(origin) FROM grouping_decisions");
  ASSERT_TRUE(q && *q->step());
  EXPECT_EQ(q->int64(0), 1);
  EXPECT_EQ(q->text(1), R"({"bpm":98.5,"downbeatS":null})");
  EXPECT_EQ(q->text(2), "phone:ab12");
}

}  // namespace
}  // namespace vantry_core
