// Start-up to the first library answer, with 10,000 ready assets in 2,500
// songs: setup (folders, the core's opening with its repair pass, the two
// threads), then the "library" command's reply.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <future>

#include "base/sqlite.h"
#include "quillmate_lib/startup.h"

namespace {

namespace fs = std::filesystem;
using namespace quillmate;

// Times a cold setup followed by one command, against a database that is put back to the same
// state before each run. The library is made once, by letting setup create the folders and schema
// and then inserting rows and placeholder files directly. Each run restores the database with the
// clock paused, sets the application up, waits for the reply and checks it, then pauses again to
// tear down. The host class answers null at once, so no window is needed.
class NoHost : public ShellHost {
 public:
  void open_dialog(const nlohmann::json&, Responder done) override { done(Reply::null()); }
  void window_query(std::string_view, Responder done) override { done(Reply::null()); }
};

SetupOptions options_for(const fs::path& root) {
  SetupOptions o;
  o.env = [root](const std::string& name) -> std::optional<std::string> {
    if (name == "VELMARO_DATA_DIR") return (root / "data").string();
    if (name == "HOME") return (root / "home").string();
    return std::nullopt;
  };
  return o;
}

void touch(const fs::path& p) { std::FILE* f = std::fopen(p.c_str(), "w"); if (f) std::fclose(f); }

fs::path make_library(size_t assets) {
  char tmpl[] = "/tmp/quillmate-bench-XXXXXX";
  fs::path root = mkdtemp(tmpl);
  AppContext context = build_app_context({});
  { auto app = setup_app(context, options_for(root)); if (!app) throw std::runtime_error(app.error().display()); }
  fs::create_directories(root / "music");
  // The application from the setup above is already destroyed here, so this connection has the new
  // database to itself.
  auto conn = *base::sql::Connection::open(root / "data/library.sqlite3");
  // One transaction around all the inserts means a single commit instead of one for each row.
  std::string sql = "BEGIN;";
  sql += fmt::format("INSERT INTO watch_folders (id, path, added_at) VALUES ('w', '{}', '2026-01-01T00:00:00.000Z');",
                     (root / "music").string());
  const fs::path listen = root / "data/cache/listen", features = root / "data/cache/features";
  for (size_t i = 0; i < assets; ++i) {
    // The index gives a unique key: i = 0 ends in "1-1000", i = 9999 in "2710-10999", the first
    // part being hexadecimal.
    std::string key = fmt::format("{:032x}-{}", i + 1, 1000 + i);
    // Four assets share a song: i = 4 to 7 become v1 to v4 of s1, whose row is added before the
    // versions that name it.
    if (i % 4 == 0)
      sql += fmt::format("INSERT INTO songs (id, display_name, created_at, updated_at) VALUES ('s{}', 'Song {}', "
                         "'2026-01-01T00:00:00.000Z', '2026-01-01T00:00:00.000Z');", i / 4, i / 4);
    sql += fmt::format("INSERT INTO assets (key, status, duration_s) VALUES ('{0}', 'ready', 180.5);"
                       "INSERT INTO files (id, watch_folder_id, relative_path, name, size, mtime, fingerprint, "
                       "first_seen_at) VALUES ('f{1}', 'w', 'Song {2} v{3}.wav', 'Song {2} v{3}.wav', 1, 1, '{0}', "
                       "'2026-01-01T00:00:00.000Z');"
                       "INSERT INTO versions (id, song_id, asset_key, label, confidence, tier, reason) VALUES "
                       "('v{1}', 's{2}', '{0}', 'v{3}', 0.9, 'sure', 'same name');",
                       key, i, i / 4, i % 4 + 1);
    touch(listen / (key + ".m4a"));
    touch(listen / (key + ".json"));
    touch(features / (key + ".feat"));
  }
  sql += "COMMIT;";
  if (!conn.exec(sql)) throw std::runtime_error("seeding the library failed");
  return root;
}

void BM_StartupToFirstLibraryAnswer(benchmark::State& state) {
  // Static, because the benchmark library may call this function more than once and seeding is
  // slow.
  static const fs::path root = make_library(10000);
  // The core's own passes rewrite the library in the background: every run
  // starts from the same seeded database.
  const fs::path db = root / "data/library.sqlite3", seeded = root / "seeded.sqlite3";
  if (!fs::exists(seeded)) fs::copy_file(db, seeded);
  AppContext context = build_app_context({});
  NoHost host;
  for (auto _ : state) {
    state.PauseTiming();
    fs::copy_file(seeded, db, fs::copy_options::overwrite_existing);
    // A write-ahead log left by the last run belongs to the replaced database; SQLite could apply
    // it to the restored one.
    fs::remove(root / "data/library.sqlite3-wal");
    fs::remove(root / "data/library.sqlite3-shm");
    state.ResumeTiming();
    auto app = setup_app(context, options_for(root));
    if (!app) return state.SkipWithError(app.error().display().c_str());
    Commands commands(context, (*app)->state, host, (*app)->pool, "bench://");
    std::promise<Reply> reply;
    commands.invoke("library", nlohmann::json::object(), Caller{}, [&](Reply r) { reply.set_value(std::move(r)); });
    // Blocks until the reply arrives, possibly from a pool thread, which also keeps the promise
    // alive for the callback.
    Reply r = reply.get_future().get();
    // Looks for the first and last of the 2,500 songs, so an error or a shortened list does not
    // count as a result.
    if (!r.ok || r.value.find("\"id\":\"s2499\"") == std::string::npos || r.value.find("\"id\":\"s0\"") == std::string::npos)
      return state.SkipWithError(r.value.substr(0, 200).c_str());
    state.PauseTiming();
    app->reset();  // stopping the core is not part of start-up
    state.ResumeTiming();
  }
}
// Wall time, since much of the work runs on other threads that this thread's CPU time would miss.
BENCHMARK(BM_StartupToFirstLibraryAnswer)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
