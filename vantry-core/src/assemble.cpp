/*
 * Builds the shared state of the core and brings the asset table in line with the cache folder
 * before any thread runs. Paths and parts are set first, then the database is opened, and only
 * then can the repair compare ready assets with their files. The keys that pass become the set
 * among which pairs are scored. Any failing step returns its error and no core.
 */
#include "assemble.h"

#include <fmt/format.h>

#include "base/files.h"
#include "db.h"
#include "asset.h"
#include "engine.h"
#include "media.h"

namespace vantry_core {
namespace fs = std::filesystem;
namespace {

// Works on the text of the path, so the folder need not exist yet: /a/b/../c becomes /a/c. If the
// current folder cannot be read, the path is returned as given.
fs::path absolute_of(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  return ec ? p : abs.lexically_normal();
}

// Error assets become stale; ready assets missing an output become stale,
// the others take part in pair scoring.
base::Result<std::set<std::string>> repair_assets(base::sql::Connection& conn, const CachePaths& cache) {
  VANTRY_CHECK(conn.exec("UPDATE assets SET status = 'stale' WHERE status = 'error'"));
  std::vector<std::string> ready;
  {
    // The keys are collected first and the inner scope ends the SELECT, so the updates below do
    // not change the table while it is being read.
    auto q = VANTRY_TRY(conn.prepare("SELECT key FROM assets WHERE status = 'ready'"));
    while (VANTRY_TRY(q.step())) ready.push_back(q.text(0));
  }
  std::set<std::string> scored;
  auto stale = VANTRY_TRY(conn.prepare("UPDATE assets SET status = 'stale' WHERE key = ?1"));
  for (const auto& key : ready) {
    // A stored text that is no asset key names no output file at all.
    const auto files = cache.of(key);
    const bool complete = files && base::regular_file_exists(files->listening_copy) &&
                          base::regular_file_exists(files->fragment_index) &&
                          base::regular_file_exists(files->feature_file);
    if (complete) {
      scored.insert(key);
    } else {
      // SQLite refuses new bindings on a statement that has been stepped and not reset, and this
      // one serves every incomplete asset.
      stale.reset();
      VANTRY_CHECK(stale.bind(1, key).run());
    }
  }
  return scored;
}

// max() over an empty table still yields one row, holding NULL, so a library that was never
// scanned gives nullopt.
base::Result<std::optional<std::string>> last_scan_at(base::sql::Connection& conn) {
  auto q = VANTRY_TRY(conn.prepare("SELECT max(last_scan_at) FROM watch_folders"));
  if (!VANTRY_TRY(q.step())) return std::optional<std::string>{};
  return q.opt_text(0);
}

}  // namespace

base::Result<AssembledCore> assemble_core(const VantryConfig& config, VantryOptions options) {
  auto shared = std::make_shared<VantryShared>();
  shared->data_dir = absolute_of(config.data_dir);
  shared->cache = CachePaths(absolute_of(config.cache_dir));
  shared->engine = options.engine ? options.engine : make_grouping_engine();
  shared->songs = options.songs ? options.songs : default_song_organisation();
  shared->processing = options.processing ? options.processing : make_asset_processing();

  shared->db.conn = VANTRY_TRY(open_library_db(shared->data_dir));
  shared->reader = VANTRY_TRY(open_library_reader(shared->data_dir));

  if (auto r = base::create_directories(shared->cache.listen()); !r)
    return base::fail(r.error().context(fmt::format("creating {}", shared->cache.listen().string())));
  VANTRY_CHECK(base::create_directories(shared->cache.features()));

  // Needs both the open connection and the cache paths. No lock is taken here, as no other thread
  // has the state yet.
  shared->scored.keys = VANTRY_TRY(repair_assets(shared->db.conn, shared->cache));
  shared->board.set_initial_last_scan_at(VANTRY_TRY(last_scan_at(shared->db.conn)));

  auto [sender, receiver] = base::channel<WorkerCommand>();
  shared->ffmpeg = locate_ffmpeg(config.ffmpeg);
  shared->commands = sender;
  // The cap is read before options is moved from on the next line.
  shared->loaded_features.set_cap(options.feature_memory_cap);
  shared->options = std::move(options);
  return AssembledCore{std::move(shared), std::move(receiver)};
}

}  // namespace vantry_core
