#include "compare.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <future>
#include <regex>
#include <thread>

#include "base/log.h"
#include "support/temp_dir.h"
#include "base/process.h"
#include "grouping/align.h"
#include "grouping/beats.h"
#include "vantry_core_testing/library_db.h"
#include "vantry_core_testing/media.h"

namespace vantry_core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using songs_test::TempDir;
using vantry_core_testing::decode_to_mono;
using vantry_core_testing::listening_copy_decoder;
using vantry_core_testing::make_listening_copy;
using vantry_core_testing::open_library_db;
using vantry_core_testing::system_ffmpeg;

constexpr int kRate = 22050;

std::string key_n(int i) { return fmt::format("{:032x}-{}", i + 1, 1000 + i); }
const std::string A = key_n(0), B = key_n(1), C = key_n(2), D = key_n(3), E = key_n(4);

// Irregular decaying noise bursts: clear onsets with no period an aligner
// could slip by.
std::vector<float> burst_track(double seconds, uint32_t seed) {
  std::vector<float> out(static_cast<size_t>(seconds * kRate), 0.0f);
  uint32_t state = seed;
  auto next = [&state] {
    state = state * 1664525u + 1013904223u;
    return static_cast<double>(state >> 8) / static_cast<double>(1u << 24);
  };
  size_t at = kRate / 4;
  while (at < out.size()) {
    const double amp = 0.2 + 0.7 * next();
    const size_t len = static_cast<size_t>((0.05 + 0.1 * next()) * kRate);
    for (size_t i = 0; i < len && at + i < out.size(); ++i)
      out[at + i] = static_cast<float>(amp * (2 * next() - 1) * std::exp(-8.0 * i / len));
    at += static_cast<size_t>((0.12 + 0.5 * next()) * kRate);
  }
  return out;
}

std::vector<float> delayed(const std::vector<float>& x, double seconds) {
  std::vector<float> out(static_cast<size_t>(seconds * kRate), 0.0f);
  out.insert(out.end(), x.begin(), x.end());
  return out;
}

std::string raw_bytes(const std::vector<float>& samples) {
  std::string bytes(samples.size() * sizeof(float), '\0');
  if (!samples.empty()) std::memcpy(bytes.data(), samples.data(), bytes.size());
  return bytes;
}

std::vector<std::string> read_lines(const fs::path& p) {
  std::ifstream in(p);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// What the comparison is given of the core.
struct CoreParts {
  fs::path data_dir, ffmpeg;
  CachePaths cache;
  std::mutex conn_lock;  // guards conn
  base::sql::Connection conn;
  base::ChildGroup children;
};

// A library database, its listen folder and FFmpeg. The FFmpeg is a script that
// notes every decoded file and writes that file's bytes as the samples, so a
// "listening copy" here holds raw mono floats. While the file `gate` exists
// the script waits (up to 20 s) for the file `release`, and fails without it.
struct Library {
  TempDir tmp;
  std::shared_ptr<CoreParts> shared = std::make_shared<CoreParts>();
  fs::path decodes = tmp / "decodes.log";
  fs::path gate = tmp / "gate", release = tmp / "release";

  Library() {
    shared->data_dir = tmp / "data";
    shared->cache = CachePaths(tmp / "cache");
    fs::create_directories(shared->cache.listen());
    auto conn = open_library_db(shared->data_dir);
    if (!conn) throw std::runtime_error(conn.error().display());
    shared->conn = std::move(*conn);
    shared->ffmpeg = tmp / "ffmpeg";
    songs_test::write_file(shared->ffmpeg, fmt::format(R"(#!/bin/sh
input=""
while [ $# -gt 0 ]; do
  if [ "$1" = "-i" ]; then input="$2"; fi
  shift
done
echo "$input" >> '{}'
if [ -e '{}' ]; then
  n=0
  while [ ! -e '{}' ] && [ $n -lt 200 ]; do sleep 0.1; n=$((n+1)); done
  [ -e '{}' ] || exit 1
fi
exec cat "$input"
)",
                                                        decodes.string(), gate.string(), release.string(),
                                                        release.string()));
    fs::permissions(shared->ffmpeg, fs::perms::owner_all);
  }

  void exec(const std::string& sql) {
    std::lock_guard guard(shared->conn_lock);
    auto r = shared->conn.exec(sql);
    if (!r) throw std::runtime_error(r.error().display() + " in " + sql);
  }

  // A ready asset with its listening copy holding `samples`.
  void add(const std::string& key, const std::vector<float>& samples, std::optional<std::string> pcm_hash = {},
           std::optional<double> lufs = -14.0, std::string status = "ready") {
    std::optional<double> duration = static_cast<double>(samples.size()) / kRate;
    add_row(key, duration, lufs, pcm_hash, status);
    songs_test::write_file(shared->cache.listen() / (key + ".m4a"), raw_bytes(samples));
  }
  void add_row(const std::string& key, std::optional<double> duration, std::optional<double> lufs,
               std::optional<std::string> pcm_hash, const std::string& status = "ready") {
    std::lock_guard guard(shared->conn_lock);
    auto q = shared->conn.prepare(
        "INSERT OR REPLACE INTO assets (key, status, duration_s, lufs_integrated, pcm_hash) VALUES (?1, ?2, ?3, ?4, ?5)");
    if (!q || !q->bind(1, key).bind(2, status).bind(3, duration).bind(4, lufs).bind(5, pcm_hash).run())
      throw std::runtime_error("storing an asset failed");
  }

  base::Result<CompareResult> compare(const std::vector<std::string>& keys) { return compare_versions(context(), keys); }
  CompareContext context() {
    return {shared->conn, shared->conn_lock, shared->cache, listening_copy_decoder(shared->ffmpeg, shared->children)};
  }

  // The keys whose listening copies were decoded, in no particular order.
  std::vector<std::string> decoded_keys() {
    std::vector<std::string> keys;
    for (const auto& line : read_lines(decodes)) keys.push_back(fs::path(line).stem().string());
    std::sort(keys.begin(), keys.end());
    return keys;
  }
  void forget_decodes() { fs::remove(decodes); }

  struct Row {
    std::string map;
    double confidence;
    std::string method;
    int64_t version;
    std::string created_at;
  };
  std::vector<Row> rows(const std::string& a, const std::string& b) {
    std::lock_guard guard(shared->conn_lock);
    auto q = shared->conn.prepare("SELECT map, confidence, method, version, created_at FROM alignments WHERE asset_a = ?1 AND asset_b = ?2");
    std::vector<Row> out;
    q->bind(1, a).bind(2, b);
    while (*q->step()) out.push_back({q->text(0), q->real(1), q->text(2), q->int64(3), q->text(4)});
    return out;
  }
  int64_t row_count() {
    std::lock_guard guard(shared->conn_lock);
    auto q = shared->conn.prepare("SELECT count(*) FROM alignments");
    (void)*q->step();
    return q->int64(0);
  }
};

const Segment& only_segment(const CompareVersion& v) {
  EXPECT_EQ(v.segments.size(), 1u);
  return v.segments.front();
}

// ---- Methods ----------------------------------------------------------------

TEST(CompareVersions, SameOnsetAndNoneInOneComparison) {
  Library lib;
  const auto track = burst_track(30, 7);
  lib.add(A, track, "hash-a", -14.236);
  lib.add(B, track, "hash-a", std::nullopt);  // identical audio, another file
  lib.add(C, delayed(track, 1.5), "hash-c");
  lib.add(D, std::vector<float>(30 * kRate, 0.0f), "hash-d");  // silence: nothing to align to
  base::log::Capture log;

  auto r = lib.compare({A, B, C, D});
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->ref_key, A);
  ASSERT_EQ(r->versions.size(), 4u);

  const CompareVersion& a = r->versions[0];
  EXPECT_EQ(a.asset_key, A);
  EXPECT_EQ(a.lufs, -14.24);
  EXPECT_EQ(a.duration_s, 30.0);
  EXPECT_EQ(a.method, AlignMethod::Same);
  EXPECT_EQ(a.confidence, 1.0);
  EXPECT_THAT(a.segments, ElementsAre(Segment{0, 30.0, 0}));

  const CompareVersion& b = r->versions[1];
  EXPECT_EQ(b.method, AlignMethod::Same);
  EXPECT_EQ(b.lufs, std::nullopt);
  EXPECT_THAT(b.segments, ElementsAre(Segment{0, 30.0, 0}));

  const CompareVersion& c = r->versions[2];
  EXPECT_EQ(c.method, AlignMethod::Onset);
  EXPECT_EQ(c.duration_s, 31.5);
  EXPECT_GT(c.confidence, 0.9);
  EXPECT_EQ(only_segment(c).ref_start_s, 0.0);
  EXPECT_EQ(only_segment(c).ref_end_s, 30.0);
  EXPECT_NEAR(only_segment(c).offset_s, 1.5, 0.01);

  const CompareVersion& d = r->versions[3];
  EXPECT_EQ(d.method, AlignMethod::Unaligned);
  EXPECT_EQ(d.confidence, 0.0);
  EXPECT_THAT(d.segments, ElementsAre(Segment{0, 30.0, 0}));

  // The identical version is never decoded.
  EXPECT_THAT(lib.decoded_keys(), ElementsAre(A, C, D));

  auto stored_c = lib.rows(A, C);
  ASSERT_EQ(stored_c.size(), 1u);
  EXPECT_EQ(stored_c[0].method, "onset");
  EXPECT_EQ(stored_c[0].version, 1);
  EXPECT_EQ(stored_c[0].map, to_json(c.segments));
  EXPECT_EQ(stored_c[0].confidence, c.confidence);
  auto stored_d = lib.rows(A, D);
  ASSERT_EQ(stored_d.size(), 1u);
  EXPECT_EQ(stored_d[0].method, "none");
  EXPECT_EQ(stored_d[0].map, R"([{"refStartS":0.0,"refEndS":30.0,"offsetS":0.0}])");
  EXPECT_TRUE(lib.rows(A, B).empty());

  auto lines = log.messages("vantry_core::compare");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex("aligned 2 versions to " + A + R"( in [0-9.]+(s|ms|µs) \(decoding [0-9.]+(s|ms|µs)\))")))
      << lines[0];
}

TEST(CompareVersions, SecondComparisonComesFromTheCacheWithoutDecoding) {
  Library lib;
  const auto track = burst_track(30, 11);
  lib.add(A, track);
  lib.add(C, delayed(track, 0.75));
  lib.add(D, std::vector<float>(30 * kRate, 0.0f));
  auto first = lib.compare({A, C, D});
  ASSERT_TRUE(first) << first.error().display();

  lib.forget_decodes();
  lib.shared->ffmpeg = lib.tmp / "no-ffmpeg-here";
  base::log::Capture log;
  auto second = lib.compare({A, C, D});
  ASSERT_TRUE(second) << second.error().display();
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(second->versions[2].method, AlignMethod::Unaligned);  // "none" reads back as unaligned
  EXPECT_TRUE(lib.decoded_keys().empty());
  EXPECT_TRUE(log.messages("vantry_core::compare").empty());

  // The cache is directional: C as the reference is a new pair.
  lib.shared->ffmpeg = lib.tmp / "ffmpeg";
  auto reversed = lib.compare({C, A});
  ASSERT_TRUE(reversed) << reversed.error().display();
  EXPECT_NEAR(only_segment(reversed->versions[1]).offset_s, -0.75, 0.01);
  EXPECT_THAT(lib.decoded_keys(), ElementsAre(A, C));
  EXPECT_EQ(lib.row_count(), 3);
}

TEST(CompareVersions, SingleAndRepeatedKeysAreSame) {
  Library lib;
  lib.add(A, burst_track(20, 3));
  base::log::Capture log;
  for (const auto& keys : {std::vector<std::string>{A}, std::vector<std::string>{A, A}}) {
    auto r = lib.compare(keys);
    ASSERT_TRUE(r) << r.error().display();
    ASSERT_EQ(r->versions.size(), keys.size());
    for (const auto& v : r->versions) {
      EXPECT_EQ(v.method, AlignMethod::Same);
      EXPECT_EQ(v.confidence, 1.0);
      EXPECT_THAT(v.segments, ElementsAre(Segment{0, 20.0, 0}));
    }
  }
  EXPECT_TRUE(lib.decoded_keys().empty());
  EXPECT_EQ(lib.row_count(), 0);
  EXPECT_TRUE(log.messages("vantry_core::compare").empty());
}

TEST(CompareVersions, RepeatedKeyIsAlignedOnceAndListedTwice) {
  Library lib;
  const auto track = burst_track(20, 5);
  lib.add(A, track);
  lib.add(B, delayed(track, 1.0));
  auto r = lib.compare({A, B, B});
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_EQ(r->versions.size(), 3u);
  EXPECT_EQ(r->versions[1], r->versions[2]);
  EXPECT_EQ(r->versions[1].method, AlignMethod::Onset);
  EXPECT_THAT(lib.decoded_keys(), ElementsAre(A, B));
  EXPECT_EQ(lib.row_count(), 1);
}

TEST(CompareVersions, UnknownReferenceDurationGivesZeroLengthSegments) {
  Library lib;
  lib.add(A, burst_track(20, 9));
  lib.add(B, burst_track(20, 10));
  lib.add_row(A, std::nullopt, -10.0, std::nullopt);
  auto r = lib.compare({A, B});
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->versions[0].duration_s, 0.0);
  EXPECT_THAT(r->versions[0].segments, ElementsAre(Segment{0, 0, 0}));
  // Nothing can be emitted onto a reference of no length.
  EXPECT_EQ(r->versions[1].method, AlignMethod::Unaligned);
  EXPECT_THAT(r->versions[1].segments, ElementsAre(Segment{0, 0, 0}));
}

// ---- The cache --------------------------------------------------------------

TEST(CompareVersions, UnreadableOrOutdatedCachedRowsAreAlignedAgainAndReplaced) {
  const std::vector<std::pair<std::string, int>> damaged{
      {"not json", 1},
      {"[]", 1},
      {R"({"refStartS":0,"refEndS":20,"offsetS":9})", 1},
      {R"([{"refStartS":0,"refEndS":20}])", 1},
      {R"([{"refStartS":0,"refEndS":20,"offsetS":9,"offsetS":9}])", 1},
      {R"([{"refStartS":0,"refEndS":20,"offsetS":null}])", 1},
      {R"([{"refStartS":0,"refEndS":"20","offsetS":9}])", 1},
      {R"([[0,20]])", 1},
      {R"([[0,20,9,1]])", 1},
      {R"([[0,20,[9]]])", 1},
      {R"([{"refStartS":0,"refEndS":20,"offsetS":9}] x)", 1},
      {R"([{"refStartS":0,"refEndS":20,"offsetS":9}])", 2},  // another aligner's row
  };
  for (const auto& [map, version] : damaged) {
    SCOPED_TRACE(map + " version " + std::to_string(version));
    Library lib;
    const auto track = burst_track(20, 13);
    lib.add(A, track);
    lib.add(B, delayed(track, 0.5));
    lib.exec(fmt::format("INSERT INTO alignments VALUES ('{}', '{}', '{}', 0.9, 'onset', {}, 'then')", A, B, map,
                         version));
    auto r = lib.compare({A, B});
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_NEAR(only_segment(r->versions[1]).offset_s, 0.5, 0.01);
    EXPECT_THAT(lib.decoded_keys(), ElementsAre(A, B));
    auto rows = lib.rows(A, B);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].version, 1);
    EXPECT_EQ(rows[0].map, to_json(r->versions[1].segments));
    EXPECT_NE(rows[0].created_at, "then");
  }
}

TEST(CompareVersions, CachedMapsInEitherSegmentFormAreUsedAsStored) {
  Library lib;
  const auto track = burst_track(20, 17);
  lib.add(A, track);
  lib.add(B, track);
  lib.add(C, track);
  // Deliberately not what an alignment of these copies would give: the
  // stored map must be returned untouched, and nothing decoded.
  lib.exec(fmt::format(R"(INSERT INTO alignments VALUES ('{}', '{}', '[[0,10,0.25],{{"note":{{"x":[1,{{}}]}},"refStartS":10,"refEndS":20,"offsetS":-0.5,"extra":"y"}}]', 0.8, 'onset', 1, 'then'))",
                       A, B));
  lib.exec(fmt::format(R"(INSERT INTO alignments VALUES ('{}', '{}', '[{{"refStartS":0,"refEndS":20,"offsetS":0}}]', 0.125, 'Onset', 1, 'then'))",
                       A, C));
  auto r = lib.compare({A, B, C});
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->versions[1].method, AlignMethod::Onset);
  EXPECT_EQ(r->versions[1].confidence, 0.8);
  EXPECT_THAT(r->versions[1].segments, ElementsAre(Segment{0, 10, 0.25}, Segment{10, 20, -0.5}));
  EXPECT_EQ(r->versions[2].method, AlignMethod::Unaligned);  // only the exact text "onset" is onset
  EXPECT_EQ(r->versions[2].confidence, 0.125);
  EXPECT_TRUE(lib.decoded_keys().empty());
}

// ---- Failures ---------------------------------------------------------------

TEST(CompareVersions, RefusesBadRequestsBeforeDecodingAnything) {
  Library lib;
  const auto track = burst_track(10, 19);
  lib.add(A, track);
  lib.add(B, track, "other");
  lib.add(C, track, std::nullopt, -9.0, "stale");
  const std::string M = key_n(20);  // ready, but its listening copy is gone
  lib.add_row(M, 10.0, -9.0, std::nullopt);
  const std::string F = key_n(21);  // its listening copy is a folder
  lib.add_row(F, 10.0, -9.0, std::nullopt);
  fs::create_directories(lib.shared->cache.listen() / (F + ".m4a"));
  const std::string upper = "ABCDEF" + A.substr(6);

  using Kind = base::RequestKind;
  struct Case {
    std::vector<std::string> keys;
    Kind kind;
    std::string message;
  };
  const std::vector<Case> cases{
      {{}, Kind::BadRequest, "pick 1 to 4 versions"},
      {{A, B, A, B, A}, Kind::BadRequest, "pick 1 to 4 versions"},
      {{""}, Kind::BadRequest, "no version  in the library"},
      {{A, "../listen/" + B}, Kind::BadRequest, "no version ../listen/" + B + " in the library"},
      {{A, B + "/x"}, Kind::BadRequest, "no version " + B + "/x in the library"},
      {{A, "a\\b"}, Kind::BadRequest, "no version a\\b in the library"},
      {{A + ".m4a"}, Kind::BadRequest, "no version " + A + ".m4a in the library"},
      {{upper}, Kind::BadRequest, "no version " + upper + " in the library"},
      {{A, E}, Kind::BadRequest, "no version " + E + " in the library"},
      {{A, C}, Kind::BadRequest, "no version " + C + " in the library"},
      {{A, B, M}, Kind::NotFound, "the listening copy of " + M + " isn't ready"},
      {{F, A}, Kind::NotFound, "the listening copy of " + F + " isn't ready"},
      // The first bad key in request order is the one reported.
      {{A, M, "bad/key"}, Kind::NotFound, "the listening copy of " + M + " isn't ready"},
      {{A, "bad/key", M}, Kind::BadRequest, "no version bad/key in the library"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto r = lib.compare(c.keys);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().request_kind(), c.kind);
    EXPECT_EQ(r.error().display(), c.message);
  }
  EXPECT_TRUE(lib.decoded_keys().empty());
  EXPECT_EQ(lib.row_count(), 0);
}

TEST(CompareVersions, DecodingFailureNamesTheFirstFailedCopyInOrder) {
  Library lib;
  const auto track = burst_track(10, 23);
  lib.add(A, track);
  lib.add(B, delayed(track, 0.5));
  lib.add(C, {});  // FFmpeg gives no samples
  lib.add(D, {});
  auto r = lib.compare({A, D, B, C});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "decoding the listening copy of " + D + ": no audio decoded");
  EXPECT_EQ(r.error().request_kind(), base::RequestKind::None);
  EXPECT_THAT(lib.decoded_keys(), ElementsAre(A, B, C, D));  // every thread ran to its end
  EXPECT_EQ(lib.row_count(), 0);  // nothing is stored when a decode failed

  lib.shared->ffmpeg = lib.tmp / "no-ffmpeg-here";
  r = lib.compare({A, B});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().display(), testing::StartsWith("decoding the listening copy of " + A + ": "));
}

TEST(CompareVersions, DecodesInParallelWithoutHoldingTheConnectionLock) {
  Library lib;
  const auto track = burst_track(10, 29);
  lib.add(A, track);
  lib.add(B, delayed(track, 0.5));
  lib.add(C, delayed(track, 0.25));
  songs_test::write_file(lib.gate, "");
  auto pending = std::async(std::launch::async, [&] { return lib.compare({A, B, C}); });
  // All three copies are being decoded at once, none can finish yet.
  for (int i = 0; i < 400 && read_lines(lib.decodes).size() < 3; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(read_lines(lib.decodes).size(), 3u);
  {
    // Would wait for the script to give up if the comparison held the lock.
    std::lock_guard guard(lib.shared->conn_lock);
    songs_test::write_file(lib.release, "");
  }
  auto r = pending.get();
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(lib.row_count(), 2);
}

// ---- Forms ------------------------------------------------------------------

TEST(CompareForms, StoredMapsReadBack) {
  // The stored map is the same text and reads back to the same values.
  const std::vector<Segment> map{{0, 5.5, 1.2346}, {5.5, 12.346, -0.5}, {12.346, 1e-6, 1e20}};
  EXPECT_EQ(parse_segments(to_json(map)), map);
}

TEST(CompareForms, RoundingAndDurations) {
  EXPECT_EQ(round_to(1.23456, 4), 1.2346);
  EXPECT_EQ(round_to(12.3456, 3), 12.346);
  EXPECT_EQ(round_to(-14.236, 2), -14.24);
  EXPECT_EQ(round_to(2.5, 0), 3.0);
  EXPECT_EQ(round_to(-2.5, 0), -3.0);
  EXPECT_EQ(round_to(0.0005, 3), 0.001);

  const std::vector<std::pair<std::chrono::nanoseconds, std::string>> durations{
      {0ns, "0ns"},       {999ns, "999ns"},        {1us, "1µs"},       {1500ns, "1.5µs"},
      {830500us, "830.5ms"}, {1250ms, "1.25s"},    {1s, "1s"},         {61s + 1ns, "61.000000001s"},
  };
  for (const auto& [d, text] : durations) EXPECT_EQ(duration_text(d), text);
}

// ---- The real pipeline ------------------------------------------------------

// A piece from FFmpeg's own sources, made into listening copies as the core
// makes them, against a copy delayed by 2 s.
TEST(CompareVersions, FindsTheDelayOfARealListeningCopy) {
  Library lib;
  lib.shared->ffmpeg = system_ffmpeg();
  const fs::path original = lib.tmp / "original.wav", late = lib.tmp / "late.wav";
  const std::string piece =
      "anoisesrc=d=40:c=pink:r=44100:a=0.5:seed=3,"
      "volume='if(lt(mod(t*t*0.37+t*1.3,1),0.15),1,0.03)':eval=frame";
  ASSERT_EQ(std::system(fmt::format("'{}' -nostdin -v error -y -f lavfi -i \"{}\" '{}'",
                                    lib.shared->ffmpeg.string(), piece, original.string()).c_str()),
            0);
  ASSERT_EQ(std::system(fmt::format("'{}' -nostdin -v error -y -i '{}' -af adelay=2000:all=1 '{}'",
                                    lib.shared->ffmpeg.string(), original.string(), late.string()).c_str()),
            0);
  for (const auto& [key, input] : {std::pair{A, original}, std::pair{B, late}}) {
    auto media = make_listening_copy(lib.shared->ffmpeg, input, lib.shared->cache, key);
    ASSERT_TRUE(media) << media.error().display();
    lib.add_row(key, static_cast<double>(media->samples.size()) / kRate, media->lufs_integrated,
                media->pcm_hash);
  }

  auto r = lib.compare({A, B});
  ASSERT_TRUE(r) << r.error().display();
  const CompareVersion& b = r->versions[1];
  EXPECT_EQ(b.method, AlignMethod::Onset);
  EXPECT_GT(b.confidence, 0.5);
  EXPECT_NEAR(only_segment(b).offset_s, 2.0, 0.01);
  EXPECT_EQ(only_segment(b).ref_end_s, r->versions[0].duration_s);
  ASSERT_TRUE(b.lufs);
  EXPECT_NEAR(*b.lufs, *r->versions[0].lufs, 1.0);

  // Served from the cache once FFmpeg is gone.
  lib.shared->ffmpeg = lib.tmp / "no-ffmpeg-here";
  auto again = lib.compare({A, B});
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(*again, *r);
}

// Real listening copies of four versions, each aligned to the first: the
// time maps and confidences are pinned to what the comparison gave when it
// decoded each copy whole before computing its envelopes, and match that
// way of computing them here too.
TEST(CompareVersions, RealVersionsAlignAsWhenDecodedWhole) {
  Library lib;
  lib.shared->ffmpeg = system_ffmpeg();
  const std::string ff = fmt::format("'{}' -nostdin -v error -y", lib.shared->ffmpeg.string());
  const fs::path piece = lib.tmp / "piece.wav";
  ASSERT_EQ(std::system(fmt::format("{} -f lavfi -i \"anoisesrc=d=30:c=pink:r=44100:a=0.5:seed=5,"
                                    "volume='if(lt(mod(t*t*0.21+t*1.7,1),0.2),1,0.04)':eval=frame\" '{}'",
                                    ff, piece.string()).c_str()),
            0);
  const std::vector<std::string> variants{
      "",
      "-af adelay=1300:all=1",
      "-af volume=0.5,lowpass=f=3000",
      "-filter_complex \"[0:a]asplit=2[x][y];[x]atrim=0:15[a];[y]atrim=15,asetpts=PTS-STARTPTS[c];"
      "anoisesrc=d=4:c=white:r=44100:a=0.3:seed=9[b];[a][b][c]concat=n=3:v=0:a=1\"",
      "-af atrim=3.5,asetpts=PTS-STARTPTS",
  };
  std::vector<std::string> keys;
  std::vector<fs::path> copies;
  for (size_t i = 0; i < variants.size(); ++i) {
    const fs::path input = lib.tmp / fmt::format("v{}.wav", i);
    ASSERT_EQ(std::system(fmt::format("{} -i '{}' {} '{}'", ff, piece.string(), variants[i], input.string()).c_str()), 0);
    const std::string key = key_n(static_cast<int>(i));
    auto media = make_listening_copy(lib.shared->ffmpeg, input, lib.shared->cache, key);
    ASSERT_TRUE(media) << media.error().display();
    lib.add_row(key, static_cast<double>(media->samples.size()) / kRate, media->lufs_integrated,
                media->pcm_hash);
    keys.push_back(key);
    copies.push_back(media->stream_path);
  }
  // At most four versions at once: the last one against the reference alone.
  auto first = lib.compare({keys[0], keys[1], keys[2], keys[3]});
  ASSERT_TRUE(first) << first.error().display();
  auto last = lib.compare({keys[0], keys[4]});
  ASSERT_TRUE(last) << last.error().display();
  std::vector<CompareVersion> versions(first->versions.begin() + 1, first->versions.end());
  versions.push_back(last->versions[1]);

  struct Expected {
    AlignMethod method;
    double confidence;
    std::vector<Segment> segments;
  };
  const std::vector<Expected> pinned{
      {AlignMethod::Onset, 1.0, {{0, 30, 1.3}}},
      {AlignMethod::Onset, 0.998, {{0, 30, 0.0006}}},
      {AlignMethod::Onset, 0.902, {{0, 15.01, -0.0001}, {15.01, 30, 4.0}}},
      {AlignMethod::Onset, 0.961, {{0, 30, -3.5}}},
  };
  ASSERT_EQ(versions.size(), pinned.size());
  for (size_t i = 0; i < versions.size(); ++i) {
    SCOPED_TRACE(variants[i + 1]);
    EXPECT_EQ(versions[i].method, pinned[i].method);
    EXPECT_EQ(versions[i].confidence, pinned[i].confidence);
    EXPECT_EQ(versions[i].segments, pinned[i].segments);
  }

  // The whole-decode way, computed here.
  auto envelopes_of = [&](const fs::path& copy) {
    auto samples = decode_to_mono(lib.shared->ffmpeg, copy);
    EXPECT_TRUE(samples);
    return grouping::compute_onset_envelopes(samples ? *samples : std::vector<float>{});
  };
  const grouping::OnsetEnvelopes ref = envelopes_of(copies[0]);
  const double ref_duration_s = first->versions[0].duration_s;
  for (size_t i = 0; i < versions.size(); ++i) {
    SCOPED_TRACE(variants[i + 1]);
    const grouping::Alignment a = grouping::align_envelopes(ref, ref_duration_s, envelopes_of(copies[i + 1]));
    EXPECT_EQ(versions[i].confidence, round_to(a.confidence, 3));
    ASSERT_EQ(versions[i].segments.size(), a.method == grouping::Alignment::Method::Onset ? a.map.size() : 1u);
    if (a.method != grouping::Alignment::Method::Onset) continue;
    for (size_t k = 0; k < a.map.size(); ++k) {
      EXPECT_EQ(versions[i].segments[k].ref_start_s, round_to(a.map[k].ref_start_s, 3));
      EXPECT_EQ(versions[i].segments[k].ref_end_s, round_to(a.map[k].ref_end_s, 3));
      EXPECT_EQ(versions[i].segments[k].offset_s, round_to(a.map[k].offset_s, 4));
    }
  }
}

}  // namespace
}  // namespace vantry_core
