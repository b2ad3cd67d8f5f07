/*
 * Keeps the list of watched folders: reads and writes their rows, turns picked or typed subfolders
 * into exclude entries, and renders the results as JSON. A change checks its input first, writes
 * under the connection lock, lets the lock go and then sends the worker its commands. Adding and
 * changing folders end by reading the folder back through the same listing the caller would see,
 * counts included. That listing takes the lock itself, so nothing here may call it while holding
 * the lock. Paths are stored in canonical form, which the lookups and prefix checks depend on.
 */
#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/id.h"
#include "base/json.h"
#include "base/time.h"
#include "folder_scan.h"
#include "folders.h"
#include "regroup_pass.h"
#include "walk.h"
#include "base/text.h"
#include "shared.h"

namespace vantry_core {
namespace fs = std::filesystem;

namespace {

// The result is a view into the caller's text and must not outlive it. "//a/b/" gives "a/b"; "///"
// gives an empty view.
std::string_view trim_slashes(std::string_view text) {
  while (!text.empty() && text.front() == '/') text.remove_prefix(1);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

// Whether any part between "/" is exactly "..".
bool has_parent_step(std::string_view text) {
  // "a/../b" has such a part; "a..b" and "..." do not. Only "/" separates, so skip_entry_exclude
  // converts backslashes before asking.
  size_t start = 0;
  while (true) {
    const size_t slash = text.find('/', start);
    if (text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start) == "..")
      return true;
    // Tested before moving on: npos + 1 wraps to 0 and the loop would start over for ever.
    if (slash == std::string_view::npos) return false;
    start = slash + 1;
  }
}

// Only A to Z are folded; bytes of other letters must match exactly. The size test comes first
// because std::equal takes b's length on trust.
bool iequals_ascii(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

// Clamped before the cast, so a negative count becomes 0 and one past the 32-bit range stays at
// its maximum instead of wrapping.
uint32_t count_u32(int64_t n) {
  return static_cast<uint32_t>(std::clamp<int64_t>(n, 0, std::numeric_limits<uint32_t>::max()));
}

// A user's skip entry as the "./sub/path" exclude, or none when it does not
// name something inside the folder.
std::optional<std::string> skip_entry_exclude(std::string_view entry) {
  // " /Mixes\Old/ " loses its blanks, then its outer slashes, and ends as "./Mixes/Old".
  const std::string trimmed(base::text::trim_white_space(entry));
  std::string rel(trim_slashes(trimmed));
  if (rel.empty()) return std::nullopt;
  // Typed text: a backslash separates folders as the user meant it.
  std::replace(rel.begin(), rel.end(), '\\', '/');
  // Asked after the replacement, so that "a\..\b" is refused like "a/../b".
  if (has_parent_step(rel)) return std::nullopt;
  return "./" + rel;
}

// Goes through the whole list so that the counts are filled in as list fills them. Callers must
// have released the connection lock. It fails if the row was removed between their write and this
// read.
base::Result<WatchFolder> folder_with_id(SharedDatabase& db, const StatusBoard& board, const std::string& id) {
  auto folders = VANTRY_TRY(watch_folders::list(db, board));
  for (WatchFolder& folder : folders)
    if (folder.id == id) return std::move(folder);
  return base::fail("folder vanished");
}

// What is left of `path` after the folder's own components, joined with "/";
// none when the folder is not a leading part of it or nothing is left.
std::optional<std::string> path_inside(const fs::path& folder, const fs::path& path) {
  // Whole components are compared, not characters: "/music/a" leads "/music/a/x/y", leaving "x/y",
  // but does not lead "/music/ab".
  auto f = folder.begin(), p = path.begin();
  for (; f != folder.end(); ++f, ++p) {
    if (f->empty()) continue;  // a trailing separator
    if (p == path.end() || *f != *p) return std::nullopt;
  }
  std::string rest;
  for (; p != path.end(); ++p) {
    // A trailing separator in the path yields an empty last component, which would otherwise leave
    // a "/" at the end of the result.
    if (p->empty()) continue;
    if (!rest.empty()) rest += '/';
    rest += p->native();
  }
  if (rest.empty()) return std::nullopt;
  return rest;
}

}  // namespace

std::string_view folder_state_name(FolderState state) {
  switch (state) {
    case FolderState::Ok: return "ok";
    case FolderState::Missing: return "missing";
    case FolderState::Unreadable: return "unreadable";
  }
  return "ok";
}

// Reads the state column, whose words scan_folder and update_rows write as literals; the spellings
// must stay the same there. Unknown text counts as Ok.
FolderState folder_state_from_text(std::string_view text) {
  if (text == "unreadable") return FolderState::Unreadable;
  if (text == "missing") return FolderState::Missing;
  return FolderState::Ok;
}

std::string to_json(const WatchFolder& folder) {
  std::string out;
  base::json::ObjectWriter o(out);
  o.text("id", folder.id);
  o.text("path", folder.path);
  o.boolean("includeSubfolders", folder.include_subfolders);
  o.text_list("excludes", folder.excludes);
  o.text("state", folder_state_name(folder.state));
  o.whole("audioFiles", folder.audio_files);
  o.whole("onlineOnly", folder.online_only);
  // add leaves this column out of its insert; scans stamp it, including those that find the folder
  // missing or unreadable.
  o.opt_text("lastScanAt", folder.last_scan_at);
  o.close();
  return out;
}

std::string to_json(const Subfolder& folder) {
  std::string out;
  base::json::ObjectWriter o(out);
  o.text("rel", folder.rel);
  o.whole("depth", folder.depth);
  o.whole("audioFiles", folder.audio_files);
  o.boolean("skippedByName", folder.skipped_by_name);
  o.boolean("more", folder.more);
  o.close();
  return out;
}

// Malformed text parses to a discarded value, which is not an array, so it gives an empty list
// rather than an error. One item that is not a string empties the whole list: ["a", 3] gives
// nothing.
std::vector<std::string> excludes_from_json(std::string_view json_text) {
  const auto parsed = nlohmann::json::parse(json_text, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_array()) return {};
  std::vector<std::string> out;
  out.reserve(parsed.size());
  for (const auto& item : parsed) {
    if (!item.is_string()) return {};
    out.push_back(item.get<std::string>());
  }
  return out;
}

// Resolves symbolic links and dots, so one folder reached by two routes has one text. The path has
// to exist; failure arrives in ec instead of as an exception.
base::Result<fs::path> canonical_folder_path(const fs::path& path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  if (ec) return base::fail(base::system_error(ec));
  return canonical;
}

namespace watch_folders {

base::Result<std::vector<WatchFolder>> list(SharedDatabase& db, const StatusBoard& board) {
  // Copied before the connection lock is taken, so the board is not asked while it is held.
  const std::map<std::string, uint32_t> refused = board.refused_counts();
  std::lock_guard guard(db.lock);
  auto q = VANTRY_TRY(db.conn.prepare(
      "SELECT w.id, w.path, w.include_subfolders, w.excludes, w.state, w.last_scan_at,"
      " (SELECT count(*) FROM files f WHERE f.watch_folder_id = w.id AND f.missing_since IS NULL"
      "  AND f.placeholder = 0),"
      " (SELECT count(*) FROM files f WHERE f.watch_folder_id = w.id AND f.missing_since IS NULL"
      "  AND f.placeholder = 1)"
      " FROM watch_folders w ORDER BY w.added_at, w.id"));
  std::vector<WatchFolder> out;
  while (VANTRY_TRY(q.step())) {
    WatchFolder folder;
    folder.id = q.text(0);
    folder.path = q.text(1);
    folder.include_subfolders = q.int64(2) != 0;
    folder.excludes = excludes_from_json(q.text(3));
    folder.state = folder_state_from_text(q.text(4));
    folder.last_scan_at = q.opt_text(5);
    const auto r = refused.find(folder.id);
    // Refused files have no row in files, since update_rows deletes or never inserts them, so they
    // are added here: 12 rows and 2 refusals show as 14.
    folder.audio_files = count_u32(q.int64(6) + (r == refused.end() ? 0 : r->second));
    folder.online_only = count_u32(q.int64(7));
    out.push_back(std::move(folder));
  }
  return out;
}

base::Result<std::vector<Subfolder>> subfolders(const fs::path& path,
                                                const std::optional<std::vector<std::string>>& names) {
  auto canonical = canonical_folder_path(path);
  if (!canonical) return base::fail(base::Error(fmt::format("{} isn't reachable", path.native())).with_cause(canonical.error()));
  // An empty list is passed on as given; only an absent one brings in the default names.
  if (names) return list_subfolders(*canonical, *names);
  return list_subfolders(*canonical, DEFAULT_NAME_EXCLUDES);
}

base::Result<WatchFolder> add(SharedDatabase& db, const StatusBoard& board, const base::Sender<WorkerCommand>& commands, const fs::path& path, const std::vector<std::string>& skip) {
  auto canonical = canonical_folder_path(path);
  if (!canonical) return base::fail(base::Error(fmt::format("{} isn't reachable", path.native())).with_cause(canonical.error()));
  std::error_code ec;
  // A plain file has a canonical path too, so reaching it does not prove it is a folder.
  if (!fs::is_directory(*canonical, ec)) return base::fail("{} isn't a folder", canonical->native());
  // The bytes the file system gave: rewriting them would store a folder
  // that cannot be found again.
  const std::string path_text = canonical->native();

  std::string id;
  {
    // Lookup and insert share one hold of the lock, so two calls for the same path cannot both
    // find it absent.
    std::lock_guard guard(db.lock);
    auto find = VANTRY_TRY(db.conn.prepare("SELECT id FROM watch_folders WHERE path = ?1"));
    if (VANTRY_TRY(find.bind(1, path_text).step())) {
      // A folder already listed keeps its id and excludes. The skip entries are not read, but the
      // scan is still requested.
      id = find.text(0);
    } else {
      std::vector<std::string> excludes(DEFAULT_NAME_EXCLUDES.begin(), DEFAULT_NAME_EXCLUDES.end());
      for (const std::string& entry : skip) {
        auto exclude = skip_entry_exclude(entry);
        // Returns before the insert, so one bad entry means no folder is added.
        if (!exclude) return base::fail("a skipped subfolder has to be inside the folder");
        excludes.push_back(std::move(*exclude));
      }
      id = base::new_id();
      auto insert = VANTRY_TRY(db.conn.prepare(
          "INSERT INTO watch_folders (id, path, include_subfolders, excludes, added_at) VALUES (?1, ?2, 1, ?3, ?4)"));
      VANTRY_CHECK(insert.bind(1, id).bind(2, path_text).bind(3, base::json::string_list(excludes))
                       .bind(4, base::now_rfc3339())
                       .run());
    }
  }
  // Sent once the row is in place, so the worker finds it when it reads the list. The folder
  // returned below may still show counts from before the scan.
  commands.send(WorkerCommand::folders_changed());
  commands.send(WorkerCommand::scan_folder(id));
  return folder_with_id(db, board, id);
}

base::Status remove(VantryShared& shared, const std::string& id) {
  int64_t deleted = 0;
  std::vector<std::string> paths;  // of the folder's files, whose errors go with them
  {
    std::lock_guard guard(shared.db.lock);
    // Collected before the delete, because the join needs the folder's row to build the full
    // paths.
    auto files = VANTRY_TRY(shared.db.conn.prepare(
        "SELECT watch_folders.path, files.relative_path FROM files"
        " JOIN watch_folders ON watch_folders.id = files.watch_folder_id WHERE watch_folders.id = ?1"));
    files.bind(1, id);
    while (VANTRY_TRY(files.step())) paths.push_back((fs::path(files.text(0)) / files.text(1)).native());
    auto del = VANTRY_TRY(shared.db.conn.prepare("DELETE FROM watch_folders WHERE id = ?1"));
    VANTRY_CHECK(del.bind(1, id).run());
    // Read under the same lock, before another statement can replace the count.
    deleted = shared.db.conn.changes();
  }
  if (deleted == 0) return base::fail("no such folder");
  // Has to follow the delete: drop_file_errors keeps errors for files some folder still lists, and
  // this folder's own row would keep them. It also takes the connection lock itself.
  drop_file_errors(shared.db, shared.board, std::move(paths));
  shared.commands.send(WorkerCommand::folders_changed());
  // The folder's versions leave the songs before the caller hears back.
  return regroup_and_notify(shared, std::nullopt);
}

// The given list replaces the stored one, including the default names unless the caller repeats
// them. Blank entries are dropped, and a ".." part fails the call before the database is touched.
base::Result<WatchFolder> set_excludes(SharedDatabase& db, const StatusBoard& board, const base::Sender<WorkerCommand>& commands, const std::string& id,
                                       const std::vector<std::string>& excludes) {
  std::vector<std::string> kept;
  for (const std::string& entry : excludes) {
    std::string trimmed(base::text::trim_white_space(entry));
    if (trimmed.empty()) continue;
    if (has_parent_step(trimmed)) return base::fail("an exclude can't point outside the folder");
    kept.push_back(std::move(trimmed));
  }
  int64_t changed = 0;
  {
    std::lock_guard guard(db.lock);
    auto update = VANTRY_TRY(db.conn.prepare("UPDATE watch_folders SET excludes = ?2 WHERE id = ?1"));
    VANTRY_CHECK(update.bind(1, id).bind(2, base::json::string_list(kept)).run());
    changed = db.conn.changes();
  }
  if (changed == 0) return base::fail("no such folder");
  commands.send(WorkerCommand::scan_folder(id));
  return folder_with_id(db, board, id);
}

base::Result<WatchFolder> skip_subfolder(SharedDatabase& db, const StatusBoard& board, const base::Sender<WorkerCommand>& commands, const std::string& id, const fs::path& path) {
  auto folders = VANTRY_TRY(list(db, board));
  auto folder = std::find_if(folders.begin(), folders.end(), [&](const WatchFolder& f) { return f.id == id; });
  if (folder == folders.end()) return base::fail("no such folder");

  auto canonical = canonical_folder_path(path);
  // The stored path is canonical, so the picked one is resolved to match it. If it cannot be
  // resolved, the text is compared as given. With "/music" stored, "/music/Old" becomes "./Old".
  auto rest = path_inside(fs::path(folder->path), canonical ? *canonical : path);
  if (!rest) return base::fail("pick a folder inside {}", folder->path);
  // Only text the user typed has backslashes for separators; a name read
  // from disk keeps its own.
  if (!canonical) std::replace(rest->begin(), rest->end(), '\\', '/');
  const std::string entry = "./" + *rest;

  std::vector<std::string> excludes = folder->excludes;
  // Case is ignored, so "./old" already in the list keeps "./Old" from being added.
  const bool present =
      std::any_of(excludes.begin(), excludes.end(), [&](const std::string& e) { return iequals_ascii(e, entry); });
  if (!present) excludes.push_back(entry);
  // Called even when the entry was present, so the caller still gets a scan and a freshly read
  // folder.
  return set_excludes(db, board, commands, id, excludes);
}

}  // namespace watch_folders

}  // namespace vantry_core
