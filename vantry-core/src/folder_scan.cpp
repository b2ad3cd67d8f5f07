#include "folder_scan.h"

#include <fmt/format.h>

#include <set>
#include <unordered_map>

#include "base/id.h"
#include "base/log.h"
#include "base/text.h"
#include "base/time.h"
#include "folders.h"
#include "audio_header.h"
#include "walk.h"
#include "vantry_core/watch_folder.h"

namespace vantry_core {
namespace {

using std::chrono::milliseconds;

// A file is settled this long after its last write once its audio data is
// wholly there, and this long after it in any case.
constexpr int64_t kSettleMillis = 3'000;
constexpr int64_t kSettleAnywayMillis = 60'000;

struct FileRow {
  std::string id;
  int64_t size = 0;
  int64_t mtime = 0;
  std::optional<std::string> fingerprint;
  std::optional<std::string> missing_since;
  bool placeholder = false;
};

struct ScanOutcome {
  bool changed = false;
  bool unsettled = false;
  std::vector<FileJob> jobs;
  std::set<std::string> future_dated_seen;  // paths whose sighting stays
  std::vector<std::string> gone;            // full paths of rows now missing or deleted
  std::map<std::string, std::string> refused;  // full path -> why it is not taken
};

int64_t millis_since_epoch(std::chrono::system_clock::time_point t) {
  const int64_t ms = std::chrono::duration_cast<milliseconds>(t.time_since_epoch()).count();
  return ms < 0 ? 0 : ms;
}

// Why an audio-named file whose first bytes were read is not audio.
std::string not_audio_reason(const FoundFile& f, const std::vector<uint8_t>& head) {
  if (head.empty()) return "not an audio file: it is empty";
  return fmt::format(
      "not an audio file: its name ends in {}, but it does not begin like a WAV, AIFF, FLAC, MP3 or M4A file",
      f.path.extension().string());
}

// Is a new or changed file (not a placeholder) audio? Remembers the files
// that are not, so they are not read again until their size or time changes.
bool classify_entry(ScanContext& context, const FoundFile& f) {
  const std::string& key = f.path.native();
  if (auto it = context.not_audio.find(key);
      it != context.not_audio.end() && it->second.size == f.size && it->second.mtime == f.mtime)
    return false;
  std::string refusal;
  if (is_audio_extension(f.path)) {
    auto head = read_head(f.path);
    if (head && sniff_audio_header(*head)) {
      context.not_audio.erase(key);
      return true;
    }
    refusal = head ? not_audio_reason(f, *head) : head.error().context("reading its first bytes").display();
  }
  context.not_audio[key] = {f.size, f.mtime, std::move(refusal)};
  return false;
}

// Milliseconds since the file's last write. A file dated in the future ages
// from the first scan that saw it with this size and time.
int64_t file_age(ScanContext& context, const std::string& folder_id, const FoundFile& f, ScanOutcome& outcome) {
  const VantryShared& shared = *context.shared;
  int64_t age = millis_since_epoch(shared.options.clocks.wall()) - f.mtime;
  if (age < 0) {
    const auto now = shared.options.clocks.monotonic();
    auto& seen = context.future_dated[f.path.native()];
    if (seen.folder_id != folder_id || seen.size != f.size || seen.mtime != f.mtime || seen.first_seen > now)
      seen = ScanContext::Sighting{folder_id, f.size, f.mtime, now};
    age = std::chrono::duration_cast<milliseconds>(now - seen.first_seen).count();
    outcome.future_dated_seen.insert(f.path.native());
  }
  return age;
}

// An audio-named file the scan does not take is told, once it has stood
// still long enough not to be an export whose first bytes are still coming.
void refuse_if_audio_named(ScanContext& context, const std::string& folder_id, const FoundFile& f,
                           ScanOutcome& outcome) {
  const std::string& refusal = context.not_audio.at(f.path.native()).refusal;
  if (refusal.empty()) return;
  if (file_age(context, folder_id, f, outcome) < kSettleMillis) outcome.unsettled = true;
  else outcome.refused.emplace(f.path.native(), refusal);
}

// Has the file finished being written?
bool is_settled(ScanContext& context, const std::string& folder_id, const FoundFile& f, ScanOutcome& outcome) {
  const int64_t age = file_age(context, folder_id, f, outcome);
  if (age < kSettleMillis) return false;
  auto head = read_head(f.path);
  auto container = head ? sniff_audio_header(*head) : std::nullopt;
  auto complete = container ? audio_data_complete(f.path, *container, f.size) : base::Result<bool>(false);
  return (complete && *complete) || age >= kSettleAnywayMillis;
}

base::Result<std::unordered_map<std::string, FileRow>> read_rows(base::sql::Connection& conn, const std::string& folder_id) {
  auto q = VANTRY_TRY(conn.prepare(
      "SELECT relative_path, id, size, mtime, fingerprint, missing_since, placeholder FROM files WHERE "
      "watch_folder_id = ?1"));
  q.bind(1, folder_id);
  std::unordered_map<std::string, FileRow> rows;
  while (VANTRY_TRY(q.step()))
    rows.emplace(q.text(0), FileRow{q.text(1), q.int64(2), q.int64(3), q.opt_text(4), q.opt_text(5), q.int64(6) != 0});
  return rows;
}

base::Result<std::set<std::string>> read_known_keys(base::sql::Connection& conn) {
  auto q = VANTRY_TRY(conn.prepare("SELECT key FROM assets WHERE status IN ('ready', 'error')"));
  std::set<std::string> keys;
  while (VANTRY_TRY(q.step())) keys.insert(q.text(0));
  return keys;
}

// The folder's rows brought in line with the walk, in the caller's
// transaction. Nothing outside the database is decided here except the
// classification and settle caches of the context.
base::Result<ScanOutcome> update_rows(ScanContext& context, const WatchFolderRow& folder,
                                      const std::vector<FoundFile>& found) {
  base::sql::Connection& conn = context.shared->db.conn;
  auto rows = VANTRY_TRY(read_rows(conn, folder.id));
  const auto known = VANTRY_TRY(read_known_keys(conn));
  const std::string scan_time = context.shared->options.clocks.wall_text();

  auto clear_missing = VANTRY_TRY(conn.prepare("UPDATE files SET missing_since = NULL WHERE id = ?1"));
  auto remove = VANTRY_TRY(conn.prepare("DELETE FROM files WHERE id = ?1"));
  auto insert = VANTRY_TRY(conn.prepare(
      "INSERT INTO files (id, watch_folder_id, relative_path, name, size, mtime, exported_at, first_seen_at, "
      "placeholder) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)"));
  auto update = VANTRY_TRY(conn.prepare(
      "UPDATE files SET size = ?2, mtime = ?3, exported_at = ?4, fingerprint = NULL, missing_since = NULL, "
      "placeholder = ?5 WHERE id = ?1"));
  auto mark_missing = VANTRY_TRY(conn.prepare("UPDATE files SET missing_since = ?2 WHERE id = ?1"));

  ScanOutcome out;
  std::set<std::string_view> seen;
  for (const FoundFile& f : found) {
    seen.insert(f.relative_path);
    const auto it = rows.find(f.relative_path);
    const FileRow* row = it == rows.end() ? nullptr : &it->second;
    std::string file_id;

    if (row && static_cast<uint64_t>(row->size) == f.size && row->mtime == f.mtime &&
        row->placeholder == f.placeholder) {
      if (row->missing_since) {
        clear_missing.reset();
        VANTRY_CHECK(clear_missing.bind(1, row->id).run());
        out.changed = true;
      }
      if (f.placeholder) continue;
      if (row->fingerprint && known.count(*row->fingerprint)) continue;
      file_id = row->id;
    } else {
      if (!f.placeholder && !classify_entry(context, f)) {
        if (row) {
          remove.reset();
          VANTRY_CHECK(remove.bind(1, row->id).run());
          out.changed = true;
          out.gone.push_back(f.path.native());
        }
        refuse_if_audio_named(context, folder.id, f, out);
        continue;
      }
      const std::string exported_at = base::millis_to_rfc3339(f.mtime);
      if (!row) {
        file_id = base::new_id();
        insert.reset();
        VANTRY_CHECK(insert.bind(1, file_id)
                         .bind(2, folder.id)
                         .bind(3, f.relative_path)
                         .bind(4, f.name)
                         .bind(5, static_cast<int64_t>(f.size))
                         .bind(6, f.mtime)
                         .bind(7, exported_at)
                         .bind(8, scan_time)
                         .bind(9, f.placeholder ? 1 : 0)
                         .run());
      } else {
        file_id = row->id;
        update.reset();
        VANTRY_CHECK(update.bind(1, file_id)
                         .bind(2, static_cast<int64_t>(f.size))
                         .bind(3, f.mtime)
                         .bind(4, exported_at)
                         .bind(5, f.placeholder ? 1 : 0)
                         .run());
      }
      out.changed = true;
      if (f.placeholder) continue;
    }

    if (is_settled(context, folder.id, f, out))
      out.jobs.push_back(FileJob{std::move(file_id), f.path, f.name, f.size, f.mtime});
    else
      out.unsettled = true;
  }

  for (const auto& [relative_path, row] : rows) {
    if (seen.count(relative_path) || row.missing_since) continue;
    mark_missing.reset();
    VANTRY_CHECK(mark_missing.bind(1, row.id).bind(2, scan_time).run());
    out.changed = true;
    out.gone.push_back((std::filesystem::path(folder.path) / relative_path).native());
  }

  auto folder_ok = VANTRY_TRY(conn.prepare("UPDATE watch_folders SET state = 'ok', last_scan_at = ?2 WHERE id = ?1"));
  VANTRY_CHECK(folder_ok.bind(1, folder.id).bind(2, scan_time).run());
  return out;
}

// The folder list counts each folder's refused files among its audio files.
void publish_refused_counts(ScanContext& context) {
  std::map<std::string, uint32_t> counts;
  for (const auto& [path, folders] : context.refused)
    for (const std::string& id : folders) ++counts[id];
  context.shared->board.set_refused_counts(std::move(counts));
}

// Takes off each refused path the folders for which lets_go(path, folder id)
// holds; a path that no folder refuses any longer leaves file_errors.
template <class LetsGo>
void let_go_of_refusals(ScanContext& context, LetsGo lets_go) {
  std::vector<std::string> cleared;
  for (auto it = context.refused.begin(); it != context.refused.end();) {
    std::erase_if(it->second, [&](const std::string& id) { return lets_go(it->first, id); });
    if (it->second.empty()) {
      cleared.push_back(it->first);
      it = context.refused.erase(it);
    } else {
      ++it;
    }
  }
  context.shared->board.clear_file_errors(cleared);
}

// The folder's refusals replace those of its previous scan. One refused
// again is set again, in case a processor's outcome for the file's earlier
// content replaced it.
void record_refusals(ScanContext& context, const std::string& folder_id, std::map<std::string, std::string> now) {
  let_go_of_refusals(context, [&](const std::string& path, const std::string& id) {
    return id == folder_id && !now.count(path);
  });
  for (const auto& [path, reason] : now) {
    auto& folders = context.refused[path];
    if (folders.empty())
      base::log::get("vantry_core::worker")
          ->info("not taking {}: {}", base::text::for_log(path, base::text::kLoggedPathBytes), reason);
    folders.insert(folder_id);
  }
  // Counted before they are told, so no problem file shows outside its folder's count.
  publish_refused_counts(context);
  StatusBoard& board = context.shared->board;
  for (auto& [path, reason] : now) board.set_file_error(path, std::move(reason));
}

}  // namespace

WalkRule walk_rule(const std::filesystem::path& data_dir, const CachePaths& cache, const WatchFolderRow& folder) {
  const std::filesystem::path own[] = {data_dir, cache.root()};
  return WalkRule(folder.include_subfolders, folder.excludes, own);
}

base::Result<std::vector<WatchFolderRow>> list_watch_folders(SharedDatabase& db) {
  std::lock_guard guard(db.lock);
  auto q = VANTRY_TRY(
      db.conn.prepare("SELECT id, path, include_subfolders, excludes FROM watch_folders ORDER BY added_at, id"));
  std::vector<WatchFolderRow> out;
  while (VANTRY_TRY(q.step()))
    out.push_back(WatchFolderRow{q.text(0), q.text(1), q.int64(2) != 0, excludes_from_json(q.text(3))});
  return out;
}

base::Result<bool> scan_folder(ScanContext& context, const WatchFolderRow& folder) {
  VantryShared& shared = *context.shared;
  const auto found =
      walk_folder(folder.path, walk_rule(shared.data_dir, shared.cache, folder), shared.options.is_placeholder);

  if (!found) {
    // The rows stay as they were: a folder on a drive that is not attached
    // has not lost its files.
    const bool missing = found.error().code() == std::errc::no_such_file_or_directory;
    const char* state = missing ? "missing" : "unreadable";
    std::lock_guard guard(shared.db.lock);
    auto update = VANTRY_TRY(shared.db.conn.prepare("UPDATE watch_folders SET state = ?2, last_scan_at = ?3 WHERE id = ?1"));
    VANTRY_CHECK(update.bind(1, folder.id).bind(2, state).bind(3, shared.options.clocks.wall_text()).run());
    return false;
  }

  ScanOutcome outcome;
  {
    std::lock_guard guard(shared.db.lock);
    auto transaction = VANTRY_TRY(base::sql::Transaction::begin(shared.db.conn));
    outcome = VANTRY_TRY(update_rows(context, folder, *found));
    VANTRY_CHECK(transaction.commit());
  }

  std::erase_if(context.future_dated, [&](const auto& entry) {
    return entry.second.folder_id == folder.id && !outcome.future_dated_seen.count(entry.first);
  });
  if (outcome.unsettled)
    context.recheck_at[folder.id] = shared.options.clocks.monotonic() + shared.options.timings.settle_recheck;
  else
    context.recheck_at.erase(folder.id);

  // Before the jobs go out, so no processor's outcome is cleared here.
  drop_file_errors(shared.db, shared.board, std::move(outcome.gone));
  record_refusals(context, folder.id, std::move(outcome.refused));
  if (!outcome.jobs.empty()) {
    {
      std::lock_guard guard(shared.queue.lock);
      enqueue_batch(shared.queue.state, std::move(outcome.jobs));
    }
    shared.queue.changed.notify_all();
  }
  return outcome.changed;
}

void forget_refusals_outside(ScanContext& context, const std::vector<WatchFolderRow>& folders) {
  std::set<std::string> watched;
  for (const WatchFolderRow& f : folders) watched.insert(f.id);
  let_go_of_refusals(context, [&](const std::string&, const std::string& id) { return !watched.count(id); });
  publish_refused_counts(context);
}

void drop_file_errors(SharedDatabase& db, StatusBoard& board, std::vector<std::string> paths) {
  paths = board.with_errors(std::move(paths));
  if (paths.empty()) return;
  {
    std::lock_guard guard(db.lock);
    auto present = db.conn.prepare(
        "SELECT 1 FROM files JOIN watch_folders ON watch_folders.id = files.watch_folder_id"
        " WHERE files.missing_since IS NULL AND rtrim(watch_folders.path, '/') || '/' || files.relative_path = ?1");
    if (!present) return;  // keeps the errors: a stale entry is better than a lost one
    std::erase_if(paths, [&](const std::string& p) {
      present->reset();
      auto row = present->bind(1, p).step();
      return !row || *row;
    });
  }
  board.clear_file_errors(paths);
}

}  // namespace vantry_core
