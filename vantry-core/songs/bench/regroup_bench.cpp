// The regroup pass on a generated library: time of a first pass, of a pass
// on unchanged data and of a pass after a merge, with the time of each step,
// the peak resident memory (getrusage), and the longest wait of a command
// that needs the connection lock while passes run (a thread that takes the
// lock and runs a small query every 0.2 ms, as status-like commands do;
// since the pass holds the lock only for its write, that wait is about as
// long as the write phase).
//
// regroup_bench [assets=5000] [dense|sparse|dense-memory] [data folder]
//   assets: a whole number from 2 to 100000.
//   dense (default) scores every pair, as the library does once everything
//   is analysed; sparse keeps the pairs within songs and ten others per asset.
//   dense-memory is dense with the pair scores made straight into memory,
//   where the pass reads them, and not stored: a dense library of 10,000
//   assets needs about 20 GB of disk while it is made. It takes no data
//   folder; its outcome digest is dense's.
//   A data folder is kept, and a library already in it is used again
//   (making a dense one takes minutes), with what earlier runs' passes and
//   decisions wrote taken out first, so every run starts from the library as
//   made and gives the same outcome digest; without one, a new temporary
//   folder.

#include <sys/resource.h>

#include <algorithm>
#include <bit>
#include <atomic>
#include <filesystem>
#include <chrono>
#include <mutex>
#include <fstream>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/id.h"
#include "decision_rows.h"
#include "grouping_inputs.h"
#include "links.h"
#include "regroup.h"
#include "set_aside.h"
#include "song_identity.h"
#include "vantry_core_testing/engine.h"
#include "vantry_core_testing/library_db.h"

namespace {

using namespace vantry_core;
using vantry_core_testing::open_library_db;
using vantry_core_testing::open_library_reader;
using Clock = std::chrono::steady_clock;

long peak_rss_kib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// The machine's load, printed beside each figure: the machine may be shared.
std::string load_text() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return "load " + a + " " + b + " " + c;
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Processor time of the calling thread: on a shared machine it moves less
// than the wall clock.
double thread_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void check(const base::Status& s, const char* what) {
  if (!s) {
    std::fprintf(stderr, "%s: %s\n", what, s.error().display().c_str());
    std::exit(1);
  }
}

template <class T>
T check(base::Result<T> r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", what, r.error().display().c_str());
    std::exit(1);
  }
  return std::move(*r);
}

struct Library {
  std::vector<std::string> keys;
  std::vector<uint32_t> song;  // song index per asset
  uint32_t songs = 0;
};

// Songs of 1 to 12 versions in no particular order; 1 in 100 assets a long
// set, 1 in 100 silent, 1 in 100 a short sketch, 1 in 100 a copy of another.
// With `in_memory`, the pair scores go there instead of into the table.
Library fill(base::sql::Connection& conn, size_t n, bool dense, KeyPairScores* in_memory = nullptr) {
  std::mt19937_64 rng(0x5eed);
  auto uniform = [&] { return static_cast<double>(rng() >> 11) * 0x1.0p-53; };
  Library lib;
  while (lib.song.size() < n) {
    const size_t versions = 1 + rng() % 12;
    for (size_t v = 0; v < versions && lib.song.size() < n; ++v) lib.song.push_back(lib.songs);
    ++lib.songs;
  }
  std::shuffle(lib.song.begin(), lib.song.end(), rng);
  for (size_t i = 0; i < n; ++i) lib.keys.push_back(fmt::format("{:032x}-{}", rng() & 0xffffffffffffull, 1000 + i));

  check(conn.exec("BEGIN"), "begin");
  check(conn.exec("INSERT INTO watch_folders (id, path, added_at) VALUES ('w', '/music', '2026-01-01T00:00:00.000Z')"),
        "folder");
  auto asset = check(conn.prepare("INSERT INTO assets (key, status, duration_s, silent, pcm_hash) VALUES (?1, 'ready', ?2, ?3, ?4)"),
                     "prepare");
  auto file = check(conn.prepare(
                        "INSERT INTO files (id, watch_folder_id, relative_path, name, size, mtime, fingerprint, exported_at, "
                        "first_seen_at) VALUES (?1, 'w', ?2, ?2, 1, 0, ?3, ?4, ?4)"),
                    "prepare");
  std::vector<uint32_t> version_no(lib.songs, 0);
  for (size_t i = 0; i < n; ++i) {
    double duration = 120.0 + 280.0 * uniform();
    const auto roll = rng() % 100;
    if (roll == 0) duration = 1800.0 + 1800.0 * uniform();
    if (roll == 1) duration = 5.0 + 10.0 * uniform();
    std::optional<std::string> pcm;
    if (roll == 3 && i > 0) pcm = fmt::format("pcm{}", i - 1);
    if (roll == 4) pcm = fmt::format("pcm{}", i);
    asset.reset();
    asset.bind(1, lib.keys[i]).bind(2, duration).bind(3, roll == 2 ? 1 : 0).bind(4, pcm);
    check(asset.run(), "asset");
    const uint32_t s = lib.song[i];
    const std::string name = (++version_no[s] % 3 == 0) ? fmt::format("song {:04}_v{} final.wav", s, version_no[s])
                                                        : fmt::format("Song {:04} v{}.wav", s, version_no[s]);
    file.reset();
    file.bind(1, base::new_id()).bind(2, name).bind(3, lib.keys[i]);
    file.bind(4, fmt::format("2026-01-{:02}T{:02}:{:02}:00.000Z", 1 + i % 28, i / 60 % 24, i % 60));
    check(file.run(), "file");
  }

  auto pair = check(conn.prepare("INSERT OR IGNORE INTO pair_scores (asset_a, asset_b, p, signals) VALUES (?1, ?2, ?3, '{}')"),
                    "prepare");
  auto cross_p = [&] {
    if (rng() % 100 == 0) return 0.2 + 0.35 * uniform();  // now and then a confusable pair
    return 1e-5 + 0.1 * uniform() * uniform();
  };
  // The rows are made in the generator's order and stored in key order,
  // which the table's index takes many times faster; the first of a
  // repeated pair is the one kept, as INSERT OR IGNORE in the making order.
  std::vector<uint32_t> rank(n);
  {
    std::vector<uint32_t> order(n);
    for (uint32_t i = 0; i < n; ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](uint32_t x, uint32_t y) { return lib.keys[x] < lib.keys[y]; });
    for (uint32_t r = 0; r < n; ++r) rank[order[r]] = r;
  }
  struct Row {
    uint32_t a, b;  // key indices, the smaller key first
    float p;
  };
  std::vector<Row> rows;
  if (dense) rows.reserve(n * (n - 1) / 2);
  auto store = [&](size_t i, size_t j, double p) {
    const bool swap = lib.keys[j] < lib.keys[i];
    rows.push_back({static_cast<uint32_t>(swap ? j : i), static_cast<uint32_t>(swap ? i : j), static_cast<float>(p)});
  };
  for (size_t i = 0; i < n; ++i) {
    if (dense) {
      for (size_t j = i + 1; j < n; ++j) store(i, j, lib.song[i] == lib.song[j] ? 0.55 + 0.44 * uniform() : cross_p());
    } else {
      for (size_t j = i + 1; j < n; ++j)
        if (lib.song[i] == lib.song[j]) store(i, j, 0.55 + 0.44 * uniform());
      for (int k = 0; k < 10; ++k) {
        const size_t j = rng() % n;
        if (j != i && lib.song[i] != lib.song[j]) store(i, j, cross_p());
      }
    }
  }
  std::stable_sort(rows.begin(), rows.end(), [&](const Row& x, const Row& y) {
    return rank[x.a] != rank[y.a] ? rank[x.a] < rank[y.a] : rank[x.b] < rank[y.b];
  });
  rows.erase(std::unique(rows.begin(), rows.end(), [](const Row& x, const Row& y) { return x.a == y.a && x.b == y.b; }),
             rows.end());
  for (const Row& r : rows) {
    if (in_memory) {
      // As the table would give it back: a REAL read as float.
      in_memory->add(lib.keys[r.a], lib.keys[r.b], static_cast<float>(static_cast<double>(r.p)));
      continue;
    }
    pair.reset();
    pair.bind(1, lib.keys[r.a]).bind(2, lib.keys[r.b]).bind(3, static_cast<double>(r.p));
    check(pair.run(), "pair");
  }
  std::vector<Row>().swap(rows);
  if (in_memory) in_memory->finish();
  check(conn.exec("COMMIT"), "commit");
  return lib;
}

// Decisions as a user makes them over time: splits, confirms and renames
// (stored after the first pass, so they name real songs).
void decide(base::sql::Connection& conn, const Library& lib, size_t count) {
  std::mt19937_64 rng(0xdec1);
  auto insert = check(conn.prepare(
                          "INSERT INTO grouping_decisions (id, kind, asset_keys, song_id, value, origin, op_id, created_at) "
                          "VALUES (?1, ?2, ?3, ?4, ?5, 'desktop', ?1, ?6)"),
                      "prepare");
  for (size_t d = 0; d < count; ++d) {
    const size_t i = rng() % lib.keys.size(), j = rng() % lib.keys.size();
    const char* kinds[] = {"split", "confirm", "reject", "not_music"};
    const std::string kind = kinds[d % 4];
    const std::string value = kind == "confirm" ? fmt::format("{{\"with\":[\"{}\"]}}", lib.keys[j])
                                                : fmt::format("{{\"against\":[\"{}\"]}}", lib.keys[j]);
    insert.reset();
    insert.bind(1, base::new_id()).bind(2, kind).bind(3, fmt::format("[\"{}\"]", lib.keys[i])).bind_null(4);
    insert.bind(5, value).bind(6, fmt::format("2026-02-01T00:00:00.{:03}Z", d % 1000));
    check(insert.run(), "decision");
  }
}

// What the core gives a pass: the reader, the connection and its lock, the
// pair scores in memory.
struct Core {
  base::sql::Connection& conn;
  base::sql::Connection reader;
  std::mutex conn_lock;
  KeyPairScores scores;
  std::shared_mutex scores_lock;
  RegroupContext context() {
    return {reader, conn, conn_lock, scores, scores_lock, [] { return std::chrono::system_clock::now(); }};
  }
};

// Takes the connection lock and runs a small query, again and again, until
// stopped; keeps the longest time it waited for the lock.
class Command {
 public:
  explicit Command(Core& core) : core_(core), thread_([this] { run(); }) {}
  ~Command() {
    stop_ = true;
    thread_.join();
  }
  double max_wait_ms() const { return max_wait_us_.load() / 1000.0; }
  long runs() const { return runs_.load(); }

 private:
  void run() {
    auto q = check(core_.conn.prepare("SELECT count(*) FROM watch_folders"), "command");
    while (!stop_) {
      {
        const auto t = Clock::now();
        std::lock_guard guard(core_.conn_lock);
        const auto waited = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t).count();
        if (waited > max_wait_us_) max_wait_us_ = waited;
        q.reset();
        check(q.step(), "command");
        ++runs_;
      }
      // A pause, as between a window's commands: a mutex is not fair, and a
      // thread that takes it back at once would keep the pass from its write.
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  Core& core_;
  std::atomic<bool> stop_{false};
  std::atomic<long> max_wait_us_{0};
  std::atomic<long> runs_{0};
  std::thread thread_;
};

void timed_pass(Core& core, const ClusteringEngine& engine, const char* label,
                const std::optional<RegroupHint>& hint = std::nullopt) {
  double took = 0, cpu = 0, waited = 0;
  bool changed = false;
  {
    Command command(core);
    const auto t = Clock::now();
    const double c = thread_cpu_seconds();
    changed = check(regroup(core.context(), engine, hint), "regroup");
    cpu = thread_cpu_seconds() - c;
    took = seconds_since(t);
    waited = command.max_wait_ms();
  }
  std::printf("%-28s %8.3f s (cpu %.3f s)  changed=%s  peak RSS %ld MiB  longest command wait %.1f ms  %s\n", label,
              took, cpu, changed ? "true" : "false", peak_rss_kib() / 1024, waited, load_text().c_str());
}

// FNV-1a of what a pass decides, without the ids it makes up: the clusters
// as the engine and the repair leave them, then every version's song (by
// order of first appearance), label, tier, reason and confidence, and the
// song names. The same library gives the same digest on every build that
// groups it the same way.
uint64_t outcome_digest(const std::vector<grouping::Cluster>& clusters, const SongPlans& plans) {
  uint64_t h = 0xcbf29ce484222325ull;
  auto add = [&](std::string_view text) {
    for (unsigned char c : text) h = (h ^ c) * 0x100000001b3ull;
    h = (h ^ 0xff) * 0x100000001b3ull;
  };
  auto bits = [](float f) { return fmt::format("{:08x}", std::bit_cast<uint32_t>(f)); };
  for (const auto& c : clusters) {
    add("cluster");
    for (const auto& m : c) {
      add(m.key);
      add(grouping::tier_name(m.tier));
      add(bits(m.confidence));
      add(m.suggest_key.value_or("-"));
      add(bits(m.suggest_p));
      add(m.note.value_or("-"));
    }
  }
  std::unordered_map<std::string, size_t> song_no;
  for (const auto& v : plans.versions) {
    const size_t no = song_no.emplace(v.song_id, song_no.size()).first->second;
    add(fmt::format("{}|{}|{}|{}|{}|{}|{}", no, v.asset_key, v.label, grouping::tier_name(v.tier), v.reason,
                    bits(v.confidence), v.needs_check));
    add(v.suggest_song_id ? fmt::format("suggest {}", song_no.emplace(*v.suggest_song_id, song_no.size()).first->second)
                          : std::string("-"));
  }
  for (const auto& song : plans.songs)
    add(fmt::format("{}|{}|{}", song_no.emplace(song.id, song_no.size()).first->second, song.display_name,
                    song.name_source));
  return h;
}

// The steps of a pass one by one, for where the time goes.
void steps(base::sql::Connection& conn, const KeyPairScores& scores, const ClusteringEngine& engine) {
  auto t = Clock::now();
  double c = thread_cpu_seconds();
  auto step = [&](const char* what) {
    const double cpu = thread_cpu_seconds();
    std::printf("  %-30s %8.3f s (cpu %.3f s)  %s\n", what, seconds_since(t), cpu - c, load_text().c_str());
    t = Clock::now();
    c = cpu;
  };
  const auto assets = check(load_grouping_inputs(conn), "inputs");
  step("load_grouping_inputs");
  const auto decisions = check(load_decision_rows(conn), "decisions");
  step("decision rows");
  const auto links = resolve_link_constraints(collect_link_constraints(assets, decisions));
  step("links");
  const auto aside = set_aside(assets, decisions, scores);
  step("set aside");
  for (int round = 0; round < 2; ++round) {
    // The anchor: a new pair list, as every pass made one before the engine kept its room.
    engine_inputs(assets, aside, scores, links);
    step("engine inputs, new pair list");
    engine.keep_pair_map(std::move(engine_inputs(assets, aside, scores, links, engine.empty_pair_map()).pairs));
    step("engine inputs");
  }
  auto inputs = engine_inputs(assets, aside, scores, links, engine.empty_pair_map());
  // The anchor, in turn with the engine's kept tables: the same clustering
  // with tables of its own, as every pass made them before the engine kept them.
  std::vector<grouping::Cluster> clusters;
  for (int round = 0; round < 3; ++round) {
    const auto fresh = grouping::cluster_versions(inputs.assets, inputs.pairs, inputs.constraints, grouping::GroupingModel{});
    step("engine cluster, new tables");
    clusters = engine.cluster(inputs.assets, inputs.pairs, inputs.constraints);
    step("engine cluster");
  }
  clusters = repair_clusters(std::move(clusters), inputs, links);
  step("repair");
  const size_t pair_count = inputs.pairs.size();
  engine.keep_pair_map(std::move(inputs.pairs));
  const auto versions = check(load_existing_versions(conn), "versions");
  const auto songs = check(load_existing_songs(conn), "songs");
  const auto carried = carried_song_ids(clusters, versions, songs, std::nullopt);
  const auto artist = pass_artist(check(load_artist_name(conn), "artist"), assets);
  std::unordered_map<std::string, const GroupingAsset*> by_key;
  for (const auto& a : assets) by_key.emplace(a.key, &a);
  step("song ids");
  const auto plans = plan_songs(PlanInputs{clusters, carried, by_key, songs, decisions, scores, links, artist});
  step("names and reasons");
  std::printf("  %zu assets, %zu pairs to the engine, %zu set aside, %zu songs\n", assets.size(), pair_count,
              aside.size(), plans.songs.size());
  std::printf("outcome digest %016llx\n", static_cast<unsigned long long>(outcome_digest(clusters, plans)));
}

// The arguments as the usage above gives them; none on a mistake.
struct Arguments {
  size_t assets = 5000;
  bool dense = true;
  bool in_memory = false;
  std::optional<std::string> folder;
};

std::optional<Arguments> parse_arguments(int argc, char** argv) {
  Arguments a;
  if (argc > 4) return std::nullopt;
  if (argc > 1) {
    const std::string text = argv[1];
    if (text.empty() || text.size() > 6 || text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    a.assets = std::stoul(text);
    if (a.assets < 2 || a.assets > 100'000) return std::nullopt;
  }
  if (argc > 2) {
    const std::string kind = argv[2];
    if (kind != "dense" && kind != "sparse" && kind != "dense-memory") return std::nullopt;
    a.dense = kind != "sparse";
    a.in_memory = kind == "dense-memory";
  }
  if (argc > 3) {
    if (a.in_memory) return std::nullopt;
    a.folder = argv[3];
  }
  return a;
}

}  // namespace

int main(int argc, char** argv) {
  const auto args = parse_arguments(argc, argv);
  if (!args) {
    std::fprintf(stderr,
                 "usage: regroup_bench [assets=5000, 2 to 100000] [dense|sparse|dense-memory] [data folder]\n"
                 "  (dense-memory takes no data folder)\n"
                 "  for example: regroup_bench 5000 dense /tmp/regroup-5000, regroup_bench 10000 dense-memory\n");
    return 2;
  }
  const size_t n = args->assets;
  const bool dense = args->dense;
  const bool keep = args->folder.has_value();
  std::string dir = keep ? *args->folder : (std::filesystem::temp_directory_path() / "regroup-bench-XXXXXX").string();
  if (!keep && !mkdtemp(dir.data())) return 1;
  auto conn = check(open_library_db(dir), "open");
  const vantry_core_testing::RealEngine real_engine;
  const ClusteringEngine& engine = real_engine.clustering();

  Library lib;
  // In the order they were made, which the decisions below draw from.
  auto existing = check(conn.prepare("SELECT key FROM assets ORDER BY rowid"), "assets");
  while (check(existing.step(), "assets")) lib.keys.push_back(existing.text(0));
  if (!lib.keys.empty())
    check(conn.exec("DELETE FROM versions; DELETE FROM songs; DELETE FROM set_aside; DELETE FROM grouping_decisions; "
                    "DELETE FROM settings WHERE key IN ('library_digest', 'library_updated_at')"),
          "reset");
  KeyPairScores made_scores;
  if (lib.keys.empty()) {
    auto t = Clock::now();
    lib = fill(conn, n, dense, args->in_memory ? &made_scores : nullptr);
    std::printf("library of %zu assets (%s pairs) made in %.1f s, peak RSS %ld MiB\n", n, dense ? "every" : "some",
                seconds_since(t), peak_rss_kib() / 1024);
  } else {
    std::printf("library of %zu assets from %s\n", lib.keys.size(), dir.c_str());
  }

  Core core{conn, check(open_library_reader(dir), "reader"), {}, {}, {}};
  if (args->in_memory) {
    core.scores = std::move(made_scores);
  } else {
    const auto t = Clock::now();
    core.scores = check(load_pair_scores(core.reader), "scores");
    std::printf("pair scores into memory     %8.3f s  (once, at the core's start)  peak RSS %ld MiB  %s\n",
                seconds_since(t), peak_rss_kib() / 1024, load_text().c_str());
  }

  timed_pass(core, engine, "first pass");
  timed_pass(core, engine, "unchanged");
  decide(conn, lib, 200);
  timed_pass(core, engine, "after 200 decisions");

  // Merge the two songs of the first two assets.
  auto q = check(conn.prepare("SELECT song_id FROM versions ORDER BY asset_key LIMIT 2"), "songs");
  std::vector<std::string> ids;
  while (check(q.step(), "songs")) ids.push_back(q.text(0));
  if (ids.size() == 2 && ids[0] != ids[1]) {
    auto merge = check(apply_decision_row(conn, decision::Merge{{ids[0], ids[1]}}, base::new_id(), "desktop"), "merge");
    timed_pass(core, engine, "after a merge", merge.hint);
  }

  std::printf("steps of a pass:\n");
  steps(core.reader, core.scores, engine);
  std::printf("peak RSS %ld MiB\n", peak_rss_kib() / 1024);
  {
    // What pair scoring adds to the memory for a new asset: its pairs with
    // every key, on a copy (last, as the copy doubles the memory).
    KeyPairScores copy = core.scores;
    const std::string key = fmt::format("{:032x}-{}", 0x7fffffffffffull, 999);  // sorts among the others
    const auto t = Clock::now();
    for (uint32_t id = 0; id < copy.key_count(); ++id) {
      const std::string& other = copy.key_of(id);
      copy.add(std::min(key, other), std::max(key, other), 0.5f);
    }
    copy.finish();
    std::printf("memory update, a new asset  %8.3f s\n", seconds_since(t));
  }
  core.reader = base::sql::Connection();
  conn = base::sql::Connection();
  if (!keep) std::filesystem::remove_all(dir);
  return 0;
}
