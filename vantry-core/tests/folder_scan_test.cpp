#include <fmt/format.h>
#include "folder_scan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "support/bare_core.h"
#include "folders.h"
#include "processor.h"

namespace vantry_core {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;
using vantry_test::BareCore;
using vantry_test::flac_bytes;
using vantry_test::m4a_bytes;
using vantry_test::set_mtime;
using vantry_test::wav_bytes;
using vantry_test::write_file;

struct Row {
  std::string id;
  int64_t size = 0;
  int64_t mtime = 0;
  std::optional<std::string> fingerprint;
  std::optional<std::string> missing_since;
  bool placeholder = false;
  std::string exported_at;
};

std::map<std::string, Row> file_rows(BareCore& core, const std::string& folder_id) {
  std::lock_guard guard(core.shared->db.lock);
  auto q = core.shared->db.conn.prepare(
      "SELECT relative_path, id, size, mtime, fingerprint, missing_since, placeholder, exported_at FROM files "
      "WHERE watch_folder_id = ?1");
  q->bind(1, folder_id);
  std::map<std::string, Row> rows;
  while (*q->step())
    rows[q->text(0)] = Row{q->text(1), q->int64(2), q->int64(3), q->opt_text(4), q->opt_text(5), q->int64(6) != 0,
                           q->text(7)};
  return rows;
}

std::pair<std::string, std::optional<std::string>> folder_state(BareCore& core, const std::string& id) {
  std::lock_guard guard(core.shared->db.lock);
  auto q = core.shared->db.conn.prepare("SELECT state, last_scan_at FROM watch_folders WHERE id = ?1");
  q->bind(1, id);
  if (!*q->step()) return {"(none)", std::nullopt};
  return {q->text(0), q->opt_text(1)};
}

// Relative names of the pending jobs, in the order processors take them.
std::vector<std::string> pending_in_take_order(BareCore& core, const fs::path& root) {
  std::lock_guard guard(core.shared->queue.lock);
  std::vector<std::string> out;
  for (auto it = core.shared->queue.state.pending.rbegin(); it != core.shared->queue.state.pending.rend(); ++it)
    out.push_back(it->path.lexically_relative(root).generic_string());
  return out;
}

void clear_queue(BareCore& core) {
  std::lock_guard guard(core.shared->queue.lock);
  core.shared->queue.state = WorkQueue{};
}

// Writes a file dated `age` before the core's wall clock (negative: after it).
void export_file(BareCore& core, const fs::path& p, const std::string& bytes, milliseconds age) {
  write_file(p, bytes);
  set_mtime(p, core.wall_millis() - age.count());
}

// Files of these names are online-only placeholders to the core's scans
// while this lives.
class PlaceholderNames {
 public:
  PlaceholderNames(BareCore& core, std::set<std::string> names) : options_(core.shared->options) {
    options_.is_placeholder = [names = std::move(names)](const fs::path& p) {
      return names.count(p.filename().string()) > 0;
    };
  }
  ~PlaceholderNames() { options_.is_placeholder = nullptr; }

 private:
  VantryOptions& options_;
};

TEST(FolderScan, FirstScanDecidesEveryKindOfEntry) {
  BareCore core;
  const fs::path w = core.tmp / "watch";
  PlaceholderNames placeholders(core, {"cloud.m4a"});
  export_file(core, w / "old.flac", flac_bytes("a"), seconds(10));
  export_file(core, w / "fresh.wav", wav_bytes("b"), seconds(1));
  export_file(core, w / "done.wav", wav_bytes("c"), seconds(4));
  export_file(core, w / "writing.wav", wav_bytes("d", false), seconds(30));
  export_file(core, w / "stalled.wav", wav_bytes("e", false), seconds(61));
  export_file(core, w / "future.flac", flac_bytes("f"), -std::chrono::hours(1));
  export_file(core, w / "notes.wav", "these are not audio bytes", seconds(10));
  export_file(core, w / "cloud.m4a", m4a_bytes("g"), seconds(10));
  export_file(core, w / "Stems/kick.flac", flac_bytes("h"), seconds(10));
  export_file(core, w / "Old/Bounces/x.flac", flac_bytes("i"), seconds(10));
  export_file(core, w / "Old/Bounces2/x.flac", flac_bytes("j"), seconds(10));
  fs::create_symlink(w / "old.flac", w / "link.flac");
  fs::create_directories(core.tmp / "elsewhere");
  export_file(core, core.tmp / "elsewhere/y.flac", flac_bytes("k"), seconds(10));
  fs::create_directory_symlink(core.tmp / "elsewhere", w / "linked-folder");

  std::vector<std::string> excludes(DEFAULT_NAME_EXCLUDES.begin(), DEFAULT_NAME_EXCLUDES.end());
  excludes.push_back("./Old/Bounces");
  const WatchFolderRow folder = core.add_watch_row(w, excludes);
  auto changed = scan_folder(core.context, folder);
  ASSERT_TRUE(changed) << changed.error().display();
  EXPECT_TRUE(*changed);

  const auto rows = file_rows(core, folder.id);
  const auto pending = pending_in_take_order(core, w);
  struct Expect {
    std::string rel;
    bool row;
    bool placeholder;
    bool queued;
  };
  const std::vector<Expect> table = {
      {"old.flac", true, false, true},
      {"fresh.wav", true, false, false},     // written 1 s ago
      {"done.wav", true, false, true},       // complete and 4 s old
      {"writing.wav", true, false, false},   // data chunk not written yet, 30 s old
      {"stalled.wav", true, false, true},    // still no data length, but 61 s old
      {"future.flac", true, false, false},   // dated an hour ahead: first seen now
      {"notes.wav", false, false, false},    // no audio header
      {"cloud.m4a", true, true, false},      // online only: counted, never read
      {"Stems/kick.flac", false, false, false},
      {"Old/Bounces/x.flac", false, false, false},
      {"Old/Bounces2/x.flac", true, false, true},
      {"link.flac", false, false, false},
      {"linked-folder/y.flac", false, false, false},
  };
  for (const Expect& e : table) {
    SCOPED_TRACE(e.rel);
    ASSERT_EQ(rows.count(e.rel), e.row ? 1u : 0u);
    if (e.row) {
      const Row& r = rows.at(e.rel);
      EXPECT_EQ(r.placeholder, e.placeholder);
      EXPECT_FALSE(r.fingerprint);
      EXPECT_FALSE(r.missing_since);
    }
    EXPECT_EQ(std::count(pending.begin(), pending.end(), e.rel), e.queued ? 1 : 0);
  }
  EXPECT_EQ(rows.size(), 8u);
  EXPECT_EQ(rows.at("old.flac").exported_at, base::millis_to_rfc3339(core.wall_millis() - 10'000));
  EXPECT_EQ(rows.at("old.flac").size, static_cast<int64_t>(flac_bytes("a").size()));

  // Newest first; of the two 10 s old files the greater name first.
  EXPECT_THAT(pending, testing::ElementsAre("done.wav", "Old/Bounces2/x.flac", "old.flac", "stalled.wav"));
  EXPECT_EQ(core.context.recheck_at.at(folder.id), core.monotonic_now + seconds(3));
  EXPECT_EQ(core.context.not_audio.count((w / "notes.wav").native()), 1u);
  const auto [state, last_scan] = folder_state(core, folder.id);
  EXPECT_EQ(state, "ok");
  EXPECT_TRUE(last_scan);
}

TEST(FolderScan, OwnDataAndCacheFoldersInsideAWatchFolderAreSkipped) {
  BareCore core("watch/App Data", "watch/App Cache");
  const fs::path w = core.tmp / "watch";
  export_file(core, w / "mix.flac", flac_bytes("mix"), seconds(10));
  export_file(core, core.shared->cache.listen() / "0123456789abcdef0123456789abcdef-10.m4a", m4a_bytes("copy"), seconds(10));
  export_file(core, core.shared->data_dir / "stray.wav", wav_bytes("x"), seconds(10));

  const WatchFolderRow folder = core.add_watch_row(w);
  ASSERT_TRUE(scan_folder(core.context, folder));
  const auto rows = file_rows(core, folder.id);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows.begin()->first, "mix.flac");

  // A watch folder that is the cache folder itself yields nothing.
  const WatchFolderRow cache = core.add_watch_row(core.shared->cache.root());
  ASSERT_TRUE(scan_folder(core.context, cache));
  EXPECT_TRUE(file_rows(core, cache.id).empty());
}

TEST(FolderScan, LaterScansFollowChangesOnDisk) {
  BareCore core;
  const fs::path w = core.tmp / "watch";
  const int64_t t0 = core.wall_millis() - 100'000;
  auto put = [&](const std::string& rel, const std::string& bytes, int64_t mtime) {
    write_file(w / rel, bytes);
    set_mtime(w / rel, mtime);
  };
  put("keep.flac", flac_bytes("keep"), t0);
  put("stale.flac", flac_bytes("stale"), t0);
  put("unknown.flac", flac_bytes("unknown"), t0);
  put("failed.flac", flac_bytes("failed"), t0);
  put("change.flac", flac_bytes("change"), t0);
  put("gone.flac", flac_bytes("gone"), t0);
  put("move.flac", flac_bytes("move"), t0);
  put("garbage.wav", wav_bytes("garbage"), t0);
  put("cloud.m4a", m4a_bytes("cloud"), t0);
  const WatchFolderRow folder = core.add_watch_row(w);
  {
    PlaceholderNames placeholders(core, {"cloud.m4a"});
    ASSERT_TRUE(scan_folder(core.context, folder));
  }
  const auto before = file_rows(core, folder.id);
  ASSERT_EQ(before.size(), 9u);

  // As processors would have left it: every file fingerprinted, the assets
  // in various states.
  core.exec(
      "UPDATE files SET fingerprint = 'k-' || name;"
      "INSERT INTO assets (key, status) VALUES ('k-keep.flac', 'ready'), ('k-stale.flac', 'stale'),"
      " ('k-failed.flac', 'error'), ('k-change.flac', 'ready'), ('k-gone.flac', 'ready'), ('k-move.flac', 'ready'),"
      " ('k-garbage.wav', 'ready');");
  clear_queue(core);

  put("change.flac", flac_bytes("changed and longer"), t0 + 5'000);
  fs::remove(w / "gone.flac");
  fs::rename(w / "move.flac", w / "moved.flac");
  put("garbage.wav", "no longer a header at all", t0 + 5'000);
  put("cloud.m4a", m4a_bytes("downloaded now"), t0 + 5'000);  // no longer online-only

  auto changed = scan_folder(core.context, folder);
  ASSERT_TRUE(changed) << changed.error().display();
  EXPECT_TRUE(*changed);
  auto rows = file_rows(core, folder.id);
  const std::string scan_time = *folder_state(core, folder.id).second;

  EXPECT_EQ(rows.at("keep.flac").fingerprint, "k-keep.flac");
  EXPECT_EQ(rows.at("change.flac").fingerprint, std::nullopt);
  EXPECT_EQ(rows.at("change.flac").id, before.at("change.flac").id);
  EXPECT_EQ(rows.at("change.flac").mtime, t0 + 5'000);
  EXPECT_EQ(rows.at("gone.flac").missing_since, scan_time);
  EXPECT_EQ(rows.at("move.flac").missing_since, scan_time);
  EXPECT_NE(rows.at("moved.flac").id, before.at("move.flac").id);
  EXPECT_EQ(rows.count("garbage.wav"), 0u);
  EXPECT_FALSE(rows.at("cloud.m4a").placeholder);
  EXPECT_EQ(rows.at("cloud.m4a").fingerprint, std::nullopt);
  // Queued: content not known to be ready or failed, and new or changed files.
  auto pending = pending_in_take_order(core, w);
  std::sort(pending.begin(), pending.end());
  EXPECT_THAT(pending, testing::ElementsAre("change.flac", "cloud.m4a", "moved.flac", "stale.flac", "unknown.flac"));

  // The missing file comes back as it was: present again, nothing to do.
  clear_queue(core);
  put("gone.flac", flac_bytes("gone"), t0);
  core.advance(seconds(1));
  ASSERT_TRUE(scan_folder(core.context, folder));
  rows = file_rows(core, folder.id);
  EXPECT_EQ(rows.at("gone.flac").missing_since, std::nullopt);
  EXPECT_EQ(rows.at("gone.flac").id, before.at("gone.flac").id);
  EXPECT_EQ(rows.at("move.flac").missing_since, scan_time);  // keeps its first missing time
  pending = pending_in_take_order(core, w);
  EXPECT_EQ(std::count(pending.begin(), pending.end(), "gone.flac"), 0);
}

// A file's error stays in the status only while the file is in the library.
TEST(FolderScan, ErrorsOfFilesThatLeaveTheLibraryLeaveTheStatus) {
  BareCore core;
  const fs::path w = core.tmp / "watch";
  const milliseconds old(100'000);
  for (const char* rel : {"gone.flac", "garbage.wav", "Old/excluded.flac", "kept.flac", "inner/both.flac"})
    export_file(core, w / rel, rel == std::string("garbage.wav") ? wav_bytes("x") : flac_bytes(rel), old);
  WatchFolderRow folder = core.add_watch_row(w);
  const WatchFolderRow inner = core.add_watch_row(w / "inner");  // overlaps the first
  ASSERT_TRUE(scan_folder(core.context, folder));
  ASSERT_TRUE(scan_folder(core.context, inner));
  auto set_errors = [&] {
    for (const char* rel : {"gone.flac", "garbage.wav", "Old/excluded.flac", "kept.flac", "inner/both.flac"})
      core.shared->board.set_file_error((w / rel).native(), "ffmpeg exited 1: bad");
  };
  auto errors = [&] {
    std::vector<std::string> out;
    for (const auto& [path, message] : core.shared->board.file_errors())
      out.push_back(fs::path(path).lexically_relative(w));
    return out;
  };
  set_errors();

  fs::remove(w / "gone.flac");
  export_file(core, w / "garbage.wav", "no longer a header at all", old - milliseconds(5'000));
  folder.excludes = {"./Old", "inner"};
  ASSERT_TRUE(scan_folder(core.context, folder));
  // Gone, excluded: dropped. The inner folder still has its file. No longer
  // audio: its processing error gives way to why the scan does not take it.
  EXPECT_THAT(errors(), testing::ElementsAre("garbage.wav", "inner/both.flac", "kept.flac"));
  EXPECT_THAT(core.shared->board.file_errors().at((w / "garbage.wav").native()),
              testing::StartsWith("not an audio file"));

  // Removing the folder takes the errors of its files along (the deleted
  // garbage.wav is none of them), but not of those another folder lists;
  // the worker, told that the folders changed, forgets the folder's refusals.
  set_errors();
  ASSERT_TRUE(watch_folders::remove(*core.shared, folder.id));
  EXPECT_THAT(errors(), testing::ElementsAre("garbage.wav", "inner/both.flac"));
  forget_refusals_outside(core.context, {inner});
  EXPECT_THAT(errors(), testing::ElementsAre("inner/both.flac"));
}

TEST(FolderScan, UnsettledFilesAreRecheckedAndFutureDatesSettle) {
  BareCore core;
  const fs::path w = core.tmp / "watch";
  export_file(core, w / "fresh.wav", wav_bytes("fresh"), seconds(1));
  export_file(core, w / "ahead.flac", flac_bytes("ahead"), -std::chrono::hours(2));
  export_file(core, w / "growing.flac", flac_bytes("growing"), -std::chrono::hours(2));
  const WatchFolderRow folder = core.add_watch_row(w);

  ASSERT_TRUE(scan_folder(core.context, folder));
  EXPECT_TRUE(pending_in_take_order(core, w).empty());
  EXPECT_EQ(core.context.recheck_at.at(folder.id), core.monotonic_now + seconds(3));

  // Three seconds on, the growing file is written again with the same
  // future date: its age starts over.
  core.advance(seconds(3));
  const int64_t ahead = core.wall_millis() + 2 * 3600 * 1000 - 3000;
  write_file(w / "growing.flac", flac_bytes("growing and growing"));
  set_mtime(w / "growing.flac", ahead);
  auto changed = scan_folder(core.context, folder);
  ASSERT_TRUE(changed);
  EXPECT_TRUE(*changed);  // the growing file's row changed
  EXPECT_THAT(pending_in_take_order(core, w), testing::ElementsAre("ahead.flac", "fresh.wav"));
  EXPECT_EQ(core.context.recheck_at.at(folder.id), core.monotonic_now + seconds(3));

  core.advance(seconds(3));
  changed = scan_folder(core.context, folder);
  ASSERT_TRUE(changed);
  EXPECT_FALSE(*changed);
  EXPECT_THAT(pending_in_take_order(core, w), testing::ElementsAre("growing.flac", "ahead.flac", "fresh.wav"));
  EXPECT_EQ(core.context.recheck_at.count(folder.id), 0u);

  // Once their content is known the sightings are no longer needed.
  core.exec("UPDATE files SET fingerprint = 'k'; INSERT INTO assets (key, status) VALUES ('k', 'ready')");
  ASSERT_TRUE(scan_folder(core.context, folder));
  EXPECT_TRUE(core.context.future_dated.empty());
}

// An audio-named file that the scan will never take is a problem file with
// the reason, as long as some scan still meets it that way.
TEST(FolderScan, AudioNamedFilesItDoesNotTakeAreProblemFilesWithTheReason) {
  BareCore core;
  const fs::path w = core.tmp / "watch";
  std::string riff_not_wave = "RIFF";
  riff_not_wave += std::string("\x24\x00\x00\x00", 4) + "AVI LIST" + std::string(40, '\0');
  export_file(core, w / "Broken take.wav", riff_not_wave, seconds(10));
  export_file(core, w / "Empty.FLAC", "", seconds(10));
  export_file(core, w / "Sketch.mp3", "plain text, not a frame", seconds(10));
  export_file(core, w / "Landing.aiff", "FORM", seconds(1));  // may still be being written
  export_file(core, w / "notes.txt", "not audio and not named so", seconds(10));
  export_file(core, w / "Good.flac", flac_bytes("good"), seconds(10));
  WatchFolderRow folder = core.add_watch_row(w);
  const WatchFolderRow inner = core.add_watch_row(w / "inner");
  auto problems = [&] {
    std::map<std::string, std::string> out;
    for (const auto& [path, message] : core.shared->board.file_errors())
      out[fs::path(path).lexically_relative(w)] = message;
    return out;
  };
  const std::string not_like = ", but it does not begin like a WAV, AIFF, FLAC, MP3 or M4A file";
  // Each problem file is one of the folder's audio files, as a producer
  // counts them by name.
  auto audio_files = [&](const WatchFolderRow& f) {
    auto listed = watch_folders::list(core.shared->db, core.shared->board);
    EXPECT_TRUE(listed) << listed.error().display();
    for (const WatchFolder& w : *listed)
      if (w.id == f.id) return w.audio_files;
    return uint32_t{9999};
  };

  ASSERT_TRUE(scan_folder(core.context, folder));
  EXPECT_EQ(audio_files(folder), 4u);  // the young one is neither taken nor told yet
  EXPECT_THAT(problems(), testing::ElementsAre(
      testing::Pair("Broken take.wav", "not an audio file: its name ends in .wav" + not_like),
      testing::Pair("Empty.FLAC", "not an audio file: it is empty"),
      testing::Pair("Sketch.mp3", "not an audio file: its name ends in .mp3" + not_like)));
  EXPECT_THAT(file_rows(core, folder.id), testing::ElementsAre(testing::Key("Good.flac")));
  EXPECT_EQ(core.context.recheck_at.at(folder.id), core.monotonic_now + seconds(3));
  // The status shows them with its next update.
  publish_progress(core.shared->queue, core.shared->board, 1);
  EXPECT_EQ(core.shared->board.status().errors.size(), 3u);
  EXPECT_EQ(core.shared->board.status().queued, 2u);  // Good.flac and the recheck

  // Three seconds on, the young one has not moved: it is told too. A later
  // scan that meets them unchanged keeps them listed without reading them.
  core.advance(seconds(3));
  ASSERT_TRUE(scan_folder(core.context, folder));
  EXPECT_EQ(problems().count("Landing.aiff"), 1u);
  EXPECT_EQ(core.context.recheck_at.count(folder.id), 0u);
  core.shared->board.clear_file_error((w / "Sketch.mp3").native());  // as a processor's success would
  ASSERT_TRUE(scan_folder(core.context, folder));
  EXPECT_EQ(problems().size(), 4u);
  EXPECT_EQ(audio_files(folder), 5u);

  // Rewritten as audio, deleted, excluded: no longer told. One that an inner
  // watch folder meets too stays until neither refuses it.
  fs::create_directories(w / "inner");
  fs::rename(w / "Sketch.mp3", w / "inner/Sketch.mp3");
  ASSERT_TRUE(scan_folder(core.context, inner));
  ASSERT_TRUE(scan_folder(core.context, folder));
  export_file(core, w / "Broken take.wav", wav_bytes("now whole"), seconds(5));
  fs::remove(w / "Empty.FLAC");
  folder.excludes = {"inner"};
  ASSERT_TRUE(scan_folder(core.context, folder));
  EXPECT_THAT(problems(), testing::ElementsAre(testing::Key("Landing.aiff"), testing::Key("inner/Sketch.mp3")));
  EXPECT_EQ(file_rows(core, folder.id).count("Broken take.wav"), 1u);
  EXPECT_EQ(audio_files(folder), 3u);  // Good.flac, Broken take.wav, Landing.aiff
  EXPECT_EQ(audio_files(inner), 1u);
  forget_refusals_outside(core.context, {folder});
  EXPECT_THAT(problems(), testing::ElementsAre(testing::Key("Landing.aiff")));
  EXPECT_EQ(audio_files(folder), 3u);
  EXPECT_EQ(audio_files(inner), 0u);
}

TEST(FolderScan, AFolderThatCannotBeWalkedKeepsItsRows) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> break_folder;
    const char* state;
  };
  const std::vector<Case> cases = {
      {"deleted", [](const fs::path& w) { fs::remove_all(w); }, "missing"},
      {"replaced by a file",
       [](const fs::path& w) {
         fs::remove_all(w);
         write_file(w, "a file now");
       },
       "unreadable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BareCore core;
    const fs::path w = core.tmp / "watch";
    export_file(core, w / "a.flac", flac_bytes("a"), seconds(10));
    const WatchFolderRow folder = core.add_watch_row(w);
    ASSERT_TRUE(scan_folder(core.context, folder));
    const auto before = file_rows(core, folder.id);
    clear_queue(core);
    core.context.recheck_at[folder.id] = core.monotonic_now;

    c.break_folder(w);
    auto changed = scan_folder(core.context, folder);
    ASSERT_TRUE(changed) << changed.error().display();
    EXPECT_FALSE(*changed);
    const auto [state, last_scan] = folder_state(core, folder.id);
    EXPECT_EQ(state, c.state);
    EXPECT_TRUE(last_scan);
    const auto after = file_rows(core, folder.id);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after.at("a.flac").missing_since, std::nullopt);
    EXPECT_EQ(core.context.recheck_at.count(folder.id), 1u);
  }
}

TEST(FolderScan, AScanThatFindsNothingNewStillRecordsItself) {
  BareCore core;
  const fs::path w = core.tmp / "watch";
  export_file(core, w / "a.flac", flac_bytes("a"), seconds(10));
  const WatchFolderRow folder = core.add_watch_row(w);
  ASSERT_TRUE(scan_folder(core.context, folder));
  core.exec("UPDATE files SET fingerprint = 'k'; INSERT INTO assets (key, status) VALUES ('k', 'ready');"
            "UPDATE watch_folders SET state = 'missing', last_scan_at = NULL");
  clear_queue(core);

  auto changed = scan_folder(core.context, folder);
  ASSERT_TRUE(changed);
  EXPECT_FALSE(*changed);
  const auto [state, last_scan] = folder_state(core, folder.id);
  EXPECT_EQ(state, "ok");
  EXPECT_TRUE(last_scan);
  EXPECT_TRUE(pending_in_take_order(core, w).empty());
}

TEST(FolderScan, AFailingStatementRollsTheWholeScanBack) {
  BareCore core;
  const fs::path w = core.tmp / "watch";
  export_file(core, w / "a.flac", flac_bytes("a"), seconds(10));
  const WatchFolderRow folder = core.add_watch_row(w);
  ASSERT_TRUE(scan_folder(core.context, folder));
  clear_queue(core);

  // a.flac vanishes and b.flac arrives; the scan's last statement fails.
  fs::remove(w / "a.flac");
  export_file(core, w / "b.flac", flac_bytes("b"), seconds(10));
  core.exec("UPDATE watch_folders SET last_scan_at = 'before'");
  core.exec("CREATE TRIGGER refuse BEFORE UPDATE OF last_scan_at ON watch_folders"
            " BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto changed = scan_folder(core.context, folder);
  ASSERT_FALSE(changed);
  EXPECT_THAT(changed.error().display(), testing::HasSubstr("refused"));
  const auto after = file_rows(core, folder.id);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after.at("a.flac").missing_since, std::nullopt);
  EXPECT_EQ(folder_state(core, folder.id).second, "before");
  EXPECT_TRUE(pending_in_take_order(core, w).empty());

  // A folder removed after the worker listed it: the file row cannot refer
  // to it, and nothing of the scan is stored.
  core.exec("DROP TRIGGER refuse; DELETE FROM watch_folders");
  changed = scan_folder(core.context, folder);
  ASSERT_FALSE(changed);
  EXPECT_THAT(changed.error().display(), testing::HasSubstr("FOREIGN KEY"));
  EXPECT_TRUE(file_rows(core, folder.id).empty());
  EXPECT_TRUE(pending_in_take_order(core, w).empty());
}

TEST(FolderScan, ANotAudioFileIsReadAgainOnlyOnceItChanges) {
  BareCore core;
  const fs::path w = core.tmp / "watch";
  export_file(core, w / "mix.wav", std::string(100, 'n'), seconds(10));
  const WatchFolderRow folder = core.add_watch_row(w);
  ASSERT_TRUE(scan_folder(core.context, folder));
  EXPECT_TRUE(file_rows(core, folder.id).empty());
  const std::string key = (w / "mix.wav").native();
  ASSERT_EQ(core.context.not_audio.count(key), 1u);

  // The cache answers for an unchanged file without opening it: a cached
  // entry with the file's stamp keeps it out even once it reads as audio.
  const auto stamp = core.context.not_audio.at(key);
  write_file(w / "mix.wav", wav_bytes(std::string(stamp.size - 44, 'x')));
  set_mtime(w / "mix.wav", stamp.mtime);
  ASSERT_TRUE(scan_folder(core.context, folder));
  EXPECT_TRUE(file_rows(core, folder.id).empty());

  set_mtime(w / "mix.wav", stamp.mtime + 1);
  ASSERT_TRUE(scan_folder(core.context, folder));
  EXPECT_EQ(file_rows(core, folder.id).count("mix.wav"), 1u);
  EXPECT_EQ(core.context.not_audio.count(key), 0u);
}

TEST(FolderScan, QueueingKeepsOneJobPerFileAndSetsBurstAtEight) {
  struct Case {
    size_t pending_before;
    size_t new_files;
    bool burst;
  };
  for (const Case c : {Case{5, 3, true}, Case{4, 3, false}, Case{0, 7, false}, Case{0, 8, true}}) {
    SCOPED_TRACE(testing::Message() << c.pending_before << " pending + " << c.new_files);
    BareCore core;
    const fs::path w = core.tmp / "watch";
    {
      std::lock_guard guard(core.shared->queue.lock);
      for (size_t i = 0; i < c.pending_before; ++i)
        enqueue_job(core.shared->queue.state, FileJob{"earlier-" + std::to_string(i), "/x", "x", 1, 1});
    }
    for (size_t i = 0; i < c.new_files; ++i)
      export_file(core, w / fmt::format("f{}.flac", i), flac_bytes(std::to_string(i)), seconds(10));
    const WatchFolderRow folder = core.add_watch_row(w);
    ASSERT_TRUE(scan_folder(core.context, folder));
    std::lock_guard guard(core.shared->queue.lock);
    EXPECT_EQ(core.shared->queue.state.pending.size(), c.pending_before + c.new_files);
    EXPECT_EQ(core.shared->queue.state.burst, c.burst);
  }

  // A file whose job is held by a processor, or already pending, is not
  // queued a second time.
  BareCore core;
  const fs::path w = core.tmp / "watch";
  export_file(core, w / "a.flac", flac_bytes("a"), seconds(10));
  export_file(core, w / "b.flac", flac_bytes("b"), seconds(20));
  const WatchFolderRow folder = core.add_watch_row(w);
  ASSERT_TRUE(scan_folder(core.context, folder));
  {
    std::lock_guard guard(core.shared->queue.lock);
    WorkQueue& q = core.shared->queue.state;
    FileJob held = q.pending.back();  // a.flac, the newer
    q.pending.pop_back();
    q.queued_ids.erase(held.file_id);
    q.in_flight_ids.insert(held.file_id);
    q.in_flight = 1;
  }
  ASSERT_TRUE(scan_folder(core.context, folder));
  EXPECT_THAT(pending_in_take_order(core, w), testing::ElementsAre("b.flac"));
}

}  // namespace
}  // namespace vantry_core
