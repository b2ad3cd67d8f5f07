// The blocking bodies: what each answers for the core's outcomes, and which
// failures write a warn line.

#include "serve/serve_replies.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <base/files.h>
#include <base/log.h>

#include "support/no_library.h"
#include "support/temp_dir.h"

namespace peer {
namespace {

namespace vc = vantry_core;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// A provider whose answers the test sets.
struct ScriptedProvider final : peer_test::NoLibrary {
  base::Result<vc::LibraryView> library() const override { return library_answer; }
  std::optional<std::filesystem::path> index_path(const std::string& key) const override {
    // A key with no entry gives nullopt, which is how the "missing" case below reaches the reader
    // without any file being involved.
    if (auto it = indexes.find(key); it != indexes.end()) return it->second;
    return std::nullopt;
  }
  base::Result<vc::CompareResult> compare(const std::vector<std::string>& keys) const override {
    // Keeps the keys of the latest call so that a test can check what was passed on. The method is
    // const, which is why compared is mutable.
    compared = keys;
    return compare_answer;
  }

  // Both answers start as successes holding empty values, so a test sets just the one it is about.
  base::Result<vc::LibraryView> library_answer = vc::LibraryView{};
  base::Result<vc::CompareResult> compare_answer = vc::CompareResult{};
  std::map<std::string, std::filesystem::path> indexes;
  mutable std::vector<std::string> compared;
};

struct BlockingBodies : ::testing::Test {
  ScriptedProvider provider;
  peer_test::TempDir tmp;
  base::log::Capture log;
  // Picks out the message texts logged at warn level under "peer::serve". A line with another
  // level or target isn't counted, so an empty result doesn't mean that nothing at all was logged.
  std::vector<std::string> warnings() {
    std::vector<std::string> out;
    for (const auto& r : log.records())
      if (r.target == "peer::serve" && r.level == spdlog::level::warn) out.push_back(r.message);
    return out;
  }
  void index_file(const std::string& key, std::string_view text) {
    const auto path = tmp / (key + ".json");
    // A failed ASSERT leaves this helper but not the test that called it. The key then stays out
    // of indexes and would look like an index that doesn't exist.
    ASSERT_TRUE(base::write_file(path, text));
    provider.indexes[key] = path;
  }
};

TEST_F(BlockingBodies, AnIndexIsSentSortedWithTheKeyAsAskedOrRefusedAsNotFound) {
  // The members are stored out of order and with a newline at the end, so the expected text shows
  // that the index is parsed and written again, not pasted into the reply.
  index_file("k1", "{\"mime\":\"audio/mp4\",\"size\":900,\"init\":120,\"duration\":4.5,\"frags\":[[0,120],[2,500]]}\n");
  EXPECT_EQ(serve_index_blocking(provider, "k1", 3),
            "{\"id\":3,\"index\":{\"duration\":4.5,\"frags\":[[0,120],[2,500]],\"init\":120,\"mime\":\"audio/mp4\","
            "\"size\":900},\"key\":\"k1\",\"t\":\"index\"}");
  // Three files that don't hold exactly one JSON value: two values in a row, one value followed by
  // stray text, and nothing at all.
  index_file("two", "{\"size\":1} {\"size\":2}");
  index_file("tail", "{\"size\":1} x");
  index_file("empty", "");
  for (const char* key : {"two", "tail", "empty", "missing"})
    EXPECT_EQ(serve_index_blocking(provider, key, 4), "{\"code\":\"not_found\",\"id\":4,\"t\":\"error\"}") << key;
  // A path the core names but that is gone by the time it is read.
  provider.indexes["gone"] = tmp / "gone.json";
  EXPECT_EQ(serve_index_blocking(provider, "gone", 4), "{\"code\":\"not_found\",\"id\":4,\"t\":\"error\"}");
  // A link planted in its place, to a good index elsewhere, is not followed.
  std::filesystem::create_symlink(tmp / "k1.json", tmp / "linked.json");
  provider.indexes["linked"] = tmp / "linked.json";
  EXPECT_EQ(serve_index_blocking(provider, "linked", 4), "{\"code\":\"not_found\",\"id\":4,\"t\":\"error\"}");
  // A phone may well ask for an index that can't be had, so none of the six refusals above leaves
  // a warning. A library that can't be built is treated differently, as the next test shows.
  EXPECT_THAT(warnings(), IsEmpty());
}

TEST_F(BlockingBodies, ALibraryIsSentOrRefusedWithOneWarnLine) {
  provider.library_answer = vc::LibraryView{{}, {}, {}, "2026-03-02T08:30:00.123Z"};
  EXPECT_EQ(serve_library_blocking(provider, 9),
            "{\"id\":9,\"library\":{\"review\":[],\"setAside\":[],\"songs\":[],\"updatedAt\":\"2026-03-02T08:30:00.123Z\"},"
            "\"t\":\"library\"}");
  // The context goes in front of the message, giving "building the library: database is locked".
  // That text reaches the log line but not the phone, which sees just the code.
  provider.library_answer = base::fail(base::Error("database is locked").context("building the library"));
  EXPECT_EQ(serve_library_blocking(provider, 9), "{\"code\":\"not_found\",\"id\":9,\"t\":\"error\"}");
  EXPECT_THAT(warnings(), ElementsAre("library for a phone: building the library: database is locked"));
}

TEST_F(BlockingBodies, AComparisonRefusedByKindWritesNoLineAndAnyOtherFailureDoes) {
  provider.compare_answer = vc::CompareResult{"a", {}};
  EXPECT_EQ(serve_compare_blocking(provider, {"a", "b"}, 1), "{\"compare\":{\"refKey\":\"a\",\"versions\":[]},\"id\":1,\"t\":\"compare\"}");
  EXPECT_THAT(provider.compared, ElementsAre("a", "b"));

  // The kind decides the code, and adding context doesn't change the kind: the second case is
  // still bad_request. An error made without a kind, as in the last case, is answered as
  // not_found.
  const std::pair<base::Error, const char*> cases[] = {
      {base::Error::bad_request("pick 1 to 4 versions"), "bad_request"},
      {base::Error::bad_request("no version x in the library").context("comparing"), "bad_request"},
      {base::Error::not_found("the listening copy of b isn't ready"), "not_found"},
      {base::Error("decoding failed").context("comparing"), "not_found"},
  };
  for (const auto& [error, code] : cases) {
    provider.compare_answer = base::fail(error);
    // Doubled braces are fmt's way to write a single one; the lone pair takes the code.
    EXPECT_EQ(serve_compare_blocking(provider, {}, 2), fmt::format("{{\"code\":\"{}\",\"id\":2,\"t\":\"error\"}}", code))
        << error.display();
  }
  // The log has gathered the lines of all four cases, so this single entry also proves that the
  // three errors with a kind wrote none.
  EXPECT_THAT(warnings(), ElementsAre("compare for a phone: comparing: decoding failed"));
}

TEST_F(BlockingBodies, ARescanIsAnsweredWithItsCountOrABadRequestWithAWarnLine) {
  EXPECT_EQ(rescan_answer(5, 2u), R"({"id":5,"newVersions":2,"t":"rescan"})");
  // Kept in a variable because the same failure is used twice: once for the answer, and once for
  // the log line that the caller has to ask for separately.
  const base::Result<uint32_t> failed = base::fail("the worker has stopped");
  EXPECT_EQ(rescan_answer(5, failed), "{\"code\":\"bad_request\",\"id\":5,\"t\":\"error\"}");
  EXPECT_THAT(warnings(), IsEmpty()) << "the line is written once per rescan, not once per phone";
  log_rescan_failure(failed.error());
  EXPECT_THAT(warnings(), ElementsAre("rescan for a phone: the worker has stopped"));
}

TEST_F(BlockingBodies, AReplyMoreThanAPhoneTakesBecomesTheRequestsError) {
  vc::LibraryView big;
  big.updated_at = "2026-03-02T08:30:00.123Z";
  // The name alone is as long as the limit, so the JSON around it is sure to push the reply over.
  big.songs.push_back(vc::Song{"s", std::string(kMaxCtlMessage, 'n'), vc::NameSource::Auto, {}, std::nullopt, false});
  provider.library_answer = big;
  EXPECT_EQ(serve_library_blocking(provider, 6), "{\"code\":\"not_found\",\"id\":6,\"t\":\"error\"}");
  ASSERT_EQ(warnings().size(), 1u);
  // Matches just the first digits of the size, so a few bytes more or less around the name don't
  // break the test.
  EXPECT_THAT(warnings()[0], StartsWith("library for a phone: the reply of 4194"));

  // Just under the limit still goes.
  big.songs[0].name.resize(kMaxCtlMessage - 1000);
  // The provider holds its own copy of the view, so the shortened one has to be assigned again.
  // The 1000 bytes taken off leave room for the rest of the reply.
  provider.library_answer = big;
  const std::string reply = serve_library_blocking(provider, 6);
  EXPECT_LE(reply.size(), kMaxCtlMessage);
  EXPECT_THAT(reply, StartsWith("{\"id\":6,\"library\":"));
}

}  // namespace
}  // namespace peer
