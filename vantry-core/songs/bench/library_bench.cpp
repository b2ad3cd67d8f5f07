// The library snapshot of a generated library with 10,000 versions: building
// it from the database, writing its desktop JSON form, the first request
// after a change and a repeated request answered from the kept snapshot.
//
// VANTRY_LIBRARY_JSON=<file> also writes the snapshot's JSON there, to compare
// the bytes of two builds.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "library.h"
#include "vantry_core_testing/library_db.h"
#include "vantry_core_testing/library_snapshots.h"
#include "vantry_songs/song_organisation.h"

namespace {

namespace fs = std::filesystem;
using namespace vantry_core;
using vantry_core_testing::LibrarySnapshots;
using vantry_core_testing::open_library_db;

// 2000 songs of 5 versions give the 10,000 versions; with the 500 set aside, 10,500 assets are
// seeded.
constexpr int kSongs = 2000;
constexpr int kVersionsPerSong = 5;
constexpr int kSetAside = 500;

// Different n give different keys, in the form of 32 hex digits, a hyphen and a number: n = 1
// gives 7932, so the hex part ends in 1efc and the number is 1000001. The largest n, 10,499, gives
// 83,141,594, well within an int.
std::string key_of(int n) { return fmt::format("{:032x}-{}", n * 7919 + 13, 1000000 + n); }

// Aborts on a failed statement, so no benchmark runs on a half-filled library.
void must(const base::Status& s) {
  if (!s) {
    std::fprintf(stderr, "seeding failed: %s\n", s.error().display().c_str());
    std::abort();
  }
}

// Owns a temporary folder and the database in it, filled once by the constructor and removed by
// the destructor. The values are computed from running numbers, not drawn at random, so each run
// seeds the same rows.
struct Generated {
  fs::path root;
  fs::path listen;
  base::sql::Connection conn;
  int versions = 0;

  Generated() {
    std::string tmpl = (fs::temp_directory_path() / "vantry-library-bench-XXXXXX").string();
    // mkdtemp writes the folder's real name over the X's in place, so it needs the string's own
    // buffer, and root can only be set afterwards.
    if (!mkdtemp(tmpl.data())) std::abort();
    root = tmpl;
    listen = root / "listen";
    fs::create_directories(listen);
    auto c = open_library_db(root / "data");
    if (!c) std::abort();
    conn = std::move(*c);
    seed();
  }
  ~Generated() {
    // With an error code, remove_all reports a failed removal there instead of throwing out of a
    // destructor.
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  void seed() {
    // One transaction spans all the inserts up to the COMMIT at the end, which spares a commit for
    // each row.
    must(conn.exec("BEGIN"));
    must(conn.exec("INSERT INTO watch_folders (id, path, added_at) VALUES ('w1', '/home/me/Music/Bounces', 't')"));
    auto file = *conn.prepare(
        "INSERT INTO files (id, watch_folder_id, relative_path, name, size, mtime, fingerprint, exported_at, "
        "first_seen_at) VALUES (?1, 'w1', ?2, ?3, 1, 1, ?4, ?5, ?5)");
    auto asset = *conn.prepare(
        "INSERT INTO assets (key, status, duration_s, lufs_integrated, bpm, downbeat_s, tempo_conf) "
        "VALUES (?1, 'ready', ?2, ?3, ?4, ?5, ?6)");
    auto song = *conn.prepare(
        "INSERT INTO songs (id, display_name, name_source, created_at, updated_at) VALUES (?1, ?2, 'auto', 't', 't')");
    auto version = *conn.prepare(
        "INSERT INTO versions (id, song_id, asset_key, label, exported_at, confidence, tier, reason, note, "
        "needs_check, suggest_song_id, suggest_p) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 'same title', ?8, ?9, ?10, ?11)");
    auto decision = *conn.prepare(
        "INSERT INTO grouping_decisions (id, kind, asset_keys, value, origin, op_id, created_at) "
        "VALUES (?1, 'tempo', ?2, ?3, 'desktop', ?1, ?4)");
    auto aside = *conn.prepare("INSERT INTO set_aside (asset_key, kind, at, note) VALUES (?1, 'short', ?2, NULL)");

    int n = 0;
    // Adds one asset with its files and returns its key, which the caller needs for the version or
    // set-aside row. The prepared statements are shared by all calls, so each is reset before it
    // is bound again.
    auto add_asset = [&](int i, const std::string& name, const std::string& when) {
      const std::string key = key_of(i);
      asset.reset();
      must(asset.bind(1, key)
               .bind(2, 120.0 + i % 97)
               .bind(3, -14.0 - (i % 50) * 0.137)
               .bind(4, 90.0 + i % 60 + 0.004)
               .bind(5, 0.01 * (i % 200))
               .bind(6, 0.5 + (i % 10) * 0.05)
               .run());
      // An odd i gets two files with one name and one fingerprint: asset 3 has f3-0 under "2026"
      // and f3-1 under "old". Since the fingerprint is the asset's key, both belong to the same
      // asset.
      for (int f = 0; f < 1 + i % 2; ++f) {
        file.reset();
        must(file.bind(1, fmt::format("f{}-{}", i, f))
                 .bind(2, fmt::format("{}/{}", f ? "old" : "2026", name))
                 .bind(3, name)
                 .bind(4, key)
                 .bind(5, when)
                 .run());
      }
      // Half the assets have their listening copy, each with its fragment
      // index beside it as in a real listen folder.
      if (i % 2 == 0) {
        std::ofstream(listen / (key + ".m4a")) << "m";
        std::ofstream(listen / (key + ".json")) << "{}";
      }
      return key;
    };

    for (int s = 0; s < kSongs; ++s) {
      const std::string song_id = fmt::format("song-{:05}", s);
      song.reset();
      must(song.bind(1, song_id).bind(2, fmt::format("Track {} Night Drive", s)).run());
      // n runs on across songs, so n = 5 * s + v and it stands at 10,000 after the last song.
      for (int v = 0; v < kVersionsPerSong; ++v, ++n) {
        // Days are 1, 6, 11, 16 and 21, which exist in each month: song 13 with v = 2 gives
        // 2026-02-11T12:00:13.000Z.
        const std::string when = fmt::format("2026-{:02}-{:02}T12:00:{:02}.000Z", 1 + s % 12, 1 + v * 5, s % 60);
        const std::string key = add_asset(n, fmt::format("Track {} Night Drive v{}.wav", s, v + 1), when);
        // The remainders pick fixed shares: 1000 versions need a check and 400 carry a suggestion.
        // As each song has five versions, the first group is always a song's fourth version and
        // the second its third.
        const bool check = n % 10 == 3;
        const bool suggest = n % 25 == 7;
        version.reset();
        // The suggested song is the next one, with the modulo keeping its id among the seeded
        // songs. Id and probability are set together or are both NULL.
        must(version.bind(1, fmt::format("v{}", n))
                 .bind(2, song_id)
                 .bind(3, key)
                 .bind(4, fmt::format("v{}", v + 1))
                 .bind(5, when)
                 .bind(6, 0.5 + (n % 50) * 0.01)
                 .bind(7, v == 0 ? "sure" : "probably")
                 .bind(8, n % 7 == 0 ? std::optional<std::string>("louder master") : std::nullopt)
                 .bind(9, check ? 1 : 0)
                 .bind(10, suggest ? std::optional<std::string>(fmt::format("song-{:05}", (s + 1) % kSongs)) : std::nullopt)
                 .bind(11, suggest ? std::optional<double>(0.42) : std::nullopt)
                 .run());
        // Every fourth song's first version gets a tempo decision, 500 in all. Its asset_keys
        // column holds a JSON array, here with a single key.
        if (n % 20 == 0) {
          decision.reset();
          must(decision.bind(1, fmt::format("d{}", n))
                   .bind(2, fmt::format(R"(["{}"])", key))
                   .bind(3, R"({"bpm":128,"downbeatS":3.3})")
                   .bind(4, when)
                   .run());
        }
        ++versions;
      }
    }
    // n goes on from 10,000 instead of starting again, so these assets can't share a key with a
    // version's.
    for (int a = 0; a < kSetAside; ++a, ++n) {
      const std::string when = fmt::format("2026-03-01T00:{:02}:{:02}.000Z", a / 60 % 60, a % 60);
      const std::string key = add_asset(n, fmt::format("sketch {}.wav", a), when);
      aside.reset();
      must(aside.bind(1, key).bind(2, when).run());
    }
    must(conn.exec("INSERT INTO settings (key, value) VALUES ('library_updated_at', '2026-03-01T00:00:00.000Z')"));
    must(conn.exec("COMMIT"));
  }
};

// The library is seeded on the first call and shared by the benchmarks, which call this before
// their timed loops, so seeding is not measured. The second static is initialised after g and
// reads it, so their order matters; it also makes the JSON file be written once, however often
// this is called.
Generated& library() {
  static Generated g;
  static const bool written = [] {
    const char* to = std::getenv("VANTRY_LIBRARY_JSON");
    if (to && *to) std::ofstream(to, std::ios::binary) << to_json(*build_library(g.conn, CachePaths(g.root)));
    return true;
  }();
  (void)written;
  return g;
}

void BM_BuildLibrary(benchmark::State& state) {
  Generated& g = library();
  for (auto _ : state) {
    // The view is destroyed at the end of each pass, so the measured time includes freeing it.
    auto v = build_library(g.conn, CachePaths(g.root));
    if (!v) state.SkipWithError(v.error().display().c_str());
    benchmark::DoNotOptimize(v);
  }
  state.counters["versions"] = g.versions;
}

void BM_WriteJson(benchmark::State& state) {
  Generated& g = library();
  // Built before the loop, so that only the writing is timed.
  const LibraryView v = *build_library(g.conn, CachePaths(g.root));
  size_t bytes = 0;
  for (auto _ : state) {
    std::string json = to_json(v);
    bytes = json.size();
    benchmark::DoNotOptimize(json);
  }
  state.counters["json_bytes"] = static_cast<double>(bytes);
  // Total bytes over all iterations, from which the library reports the throughput.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_BuildAndWrite(benchmark::State& state) {
  Generated& g = library();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string json = to_json(*build_library(g.conn, CachePaths(g.root)));
    bytes = json.size();
    benchmark::DoNotOptimize(json);
  }
  state.counters["versions"] = g.versions;
  state.counters["json_bytes"] = static_cast<double>(bytes);
}

// A repeated request as the core answers it: the snapshot and its JSON are
// kept until the library changes, so each request checks that nothing did.
void BM_KeptSnapshotJson(benchmark::State& state) {
  Generated& g = library();
  const CachePaths cache(g.root);
  const auto songs = default_song_organisation();
  LibrarySnapshots snapshots;
  // This call fills the snapshot before the timing starts. The comparison with a fresh build makes
  // sure that the fast answer measured below is also the right one.
  const auto first = snapshots.json(g.conn, cache, *songs);
  if (!first || *first != to_json(*build_library(g.conn, cache))) {
    state.SkipWithError("the kept JSON differs from a fresh build's");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(snapshots.json(g.conn, cache, *songs));
  state.counters["versions"] = g.versions;
}

// The first request after a change, as the core answers it: the check that
// finds the change, the build, freeing the snapshot it replaces and the JSON.
void BM_FirstJsonAfterChange(benchmark::State& state) {
  Generated& g = library();
  const CachePaths cache(g.root);
  const auto songs = default_song_organisation();
  LibrarySnapshots snapshots;
  if (!snapshots.json(g.conn, cache, *songs)) {
    state.SkipWithError("no snapshot");
    return;
  }
  for (auto _ : state) {
    // The write that causes the change is kept out of the measured time; only the request that
    // follows it counts.
    state.PauseTiming();
    // Storing the same time is a change of rows all the same.
    must(store_library_updated_at(g.conn, "2026-03-01T00:00:00.000Z"));
    state.ResumeTiming();
    benchmark::DoNotOptimize(snapshots.json(g.conn, cache, *songs));
  }
  state.counters["versions"] = g.versions;
}

// Benchmarks run in the order they are registered and share one library. The one that writes to it
// stores the value seeded there, so those after it still build from the same contents.
BENCHMARK(BM_BuildLibrary)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstJsonAfterChange)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KeptSnapshotJson)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteJson)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BuildAndWrite)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
