/*
 * Checks how watched folders are added, listed, given excludes and removed, and what each change
 * leaves in the database, the command queue and the event board. In most tests a bare core stands
 * in for the running program: commands stay queued until the test drains them, so their exact
 * order can be compared. Draining empties the queue, so a test clears out its set-up commands
 * before the step it wants to judge. Database helpers take the shared lock for one query and
 * release it on return. The last test goes through the public handle instead and can judge only by
 * returned values.
 */
#include "folders.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>


#include "base/text.h"
#include "support/bare_core.h"
#include "vantry_core/lib.h"

namespace vantry_core {
namespace {

namespace fs = std::filesystem;
using testing::ElementsAre;
using vantry_test::BareCore;
using vantry_test::write_file;

// Order matters here: the lists are compared element by element, and one test also compares the
// stored JSON text, which starts with these five names in this order.
const std::vector<std::string> kDefaults = {"Samples", "Backup", "Ableton Project Info", "Audio Files", "Stems"};

// The extra entries go after the defaults, so a comparison with the result also proves that
// additions are appended and not mixed in or put first.
std::vector<std::string> defaults_and(std::vector<std::string> more) {
  std::vector<std::string> out = kDefaults;
  out.insert(out.end(), more.begin(), more.end());
  return out;
}

// The commands as "Kind" or "Kind:folder id", in the order sent.
std::vector<std::string> sent(BareCore& core) {
  // Reading the queue empties it. That is why several tests call this and ignore the result: it
  // throws away the commands of the set-up.
  std::vector<std::string> out;
  for (const WorkerCommand& c : core.drain_commands()) {
    switch (c.kind) {
      case WorkerCommand::Kind::FoldersChanged: out.push_back("FoldersChanged"); break;
      case WorkerCommand::Kind::ScanFolder: out.push_back("ScanFolder:" + c.folder_id); break;
      // An unexpected kind still takes a place in the list, so an exact comparison fails instead
      // of overlooking it.
      default: out.push_back("other"); break;
    }
  }
  return out;
}

// The table name is joined into the SQL because a table can't be a bound parameter, so pass only
// fixed names. The statement is declared after the guard and therefore destroyed before the lock
// is released.
int64_t count_rows(BareCore& core, const std::string& table) {
  std::lock_guard guard(core.shared->db.lock);
  auto q = core.shared->db.conn.prepare("SELECT count(*) FROM " + table);
  EXPECT_TRUE(*q->step());
  return q->int64(0);
}

// Returns the column's raw JSON text, which shows what was written without going through the
// lenient reading that listing does.
std::string stored_excludes(BareCore& core, const std::string& id) {
  std::lock_guard guard(core.shared->db.lock);
  auto q = core.shared->db.conn.prepare("SELECT excludes FROM watch_folders WHERE id = ?1");
  q->bind(1, id);
  EXPECT_TRUE(*q->step());
  return q->text(0);
}

TEST(AddFolder, StoresTheDefaultsThenTheSkippedSubfoldersAndAsksForAScan) {
  BareCore core;
  fs::create_directories(core.tmp / "watch");
  // Both entries need tidying. The first loses its outer spaces and slashes, the second has its
  // backslash turned into a slash, and each gets "./" in front: "  /Bounces/Old/ " becomes
  // "./Bounces/Old". That form names one place inside the folder, unlike a bare default such as
  // "Stems".
  auto folder = watch_folders::add(core.shared->db, core.shared->board, core.shared->commands, core.tmp / "watch", {"  /Bounces/Old/ ", "Stems\\Old"});
  ASSERT_TRUE(folder) << folder.error().display();
  // The stored path is the resolved one, so the expected value has to be resolved too, in case the
  // temporary directory is itself reached through a link.
  EXPECT_EQ(folder->path, fs::canonical(core.tmp / "watch").native());
  EXPECT_TRUE(folder->include_subfolders);
  EXPECT_EQ(folder->excludes, defaults_and({"./Bounces/Old", "./Stems/Old"}));
  EXPECT_EQ(folder->state, FolderState::Ok);
  EXPECT_EQ(folder->last_scan_at, std::nullopt);
  EXPECT_EQ(folder->audio_files, 0u);
  EXPECT_EQ(folder->id.size(), 36u);
  EXPECT_THAT(sent(core), ElementsAre("FoldersChanged", "ScanFolder:" + folder->id));
  EXPECT_EQ(stored_excludes(core, folder->id),
            R"(["Samples","Backup","Ableton Project Info","Audio Files","Stems","./Bounces/Old","./Stems/Old"])");

  // The same path is tried before and after it exists, which shows that a refused attempt leaves
  // nothing behind that blocks a later one.
  auto plain = watch_folders::add(core.shared->db, core.shared->board, core.shared->commands, core.tmp / "other", {});
  ASSERT_FALSE(plain);  // not created yet
  fs::create_directories(core.tmp / "other");
  plain = watch_folders::add(core.shared->db, core.shared->board, core.shared->commands, core.tmp / "other", {});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->excludes, kDefaults);
}

TEST(AddFolder, RefusesWhatIsNotAFolderInsideAndStoresNothing) {
  BareCore core;
  fs::create_directories(core.tmp / "watch");
  write_file(core.tmp / "mix.wav", "x");
  const std::string file = fs::canonical(core.tmp / "mix.wav").native();
  // A path that doesn't exist can't be resolved, since fs::canonical would throw, so this message
  // is expected to carry the path as it was given. The file above exists and is reported by its
  // resolved path.
  const std::string missing = (core.tmp / "nowhere").native();
  struct Case {
    fs::path path;
    std::vector<std::string> skip;
    std::string message;
  };
  const std::vector<Case> cases = {
      {core.tmp / "watch", {"/"}, "a skipped subfolder has to be inside the folder"},
      {core.tmp / "watch", {"  "}, "a skipped subfolder has to be inside the folder"},
      {core.tmp / "watch", {"Bounces", "a/../../b"}, "a skipped subfolder has to be inside the folder"},
      {core.tmp / "watch", {"..\\up"}, "a skipped subfolder has to be inside the folder"},
      {core.tmp / "mix.wav", {}, file + " isn't a folder"},
      {core.tmp / "nowhere", {}, missing + " isn't reachable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto r = watch_folders::add(core.shared->db, core.shared->board, core.shared->commands, c.path, c.skip);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.message);
    // Checked after every case, so a refusal that had already queued a command or inserted a row
    // would show up at the case that caused it.
    EXPECT_TRUE(sent(core).empty());
    EXPECT_EQ(count_rows(core, "watch_folders"), 0);
  }
  // The file system's own reason goes with an unreachable path.
  auto r = watch_folders::add(core.shared->db, core.shared->board, core.shared->commands, core.tmp / "nowhere", {});
  // The error keeps its own message apart from the underlying reason: text() gave the message
  // alone in the cases above, while display() adds the cause.
  ASSERT_TRUE(r.error().cause());
  EXPECT_THAT(r.error().display(), testing::HasSubstr("No such file or directory"));
}

TEST(AddFolder, AFolderAlreadyWatchedUnderAnotherSpellingIsTheSameFolder) {
  BareCore core;
  fs::create_directories(core.tmp / "watch/sub");
  fs::create_directory_symlink(core.tmp / "watch", core.tmp / "link");
  auto first = watch_folders::add(core.shared->db, core.shared->board, core.shared->commands, core.tmp / "watch", {"Keep"});
  ASSERT_TRUE(first);
  sent(core);

  const fs::path old_cwd = fs::current_path();
  // Makes the relative spelling ".." below mean the watched folder, because relative paths resolve
  // against the working directory.
  fs::current_path(core.tmp / "watch/sub");
  const std::vector<fs::path> spellings = {"..", core.tmp / "link", core.tmp / "watch/sub/../", core.tmp / "watch/"};
  for (const fs::path& spelling : spellings) {
    SCOPED_TRACE(spelling);
    // The skip list of a folder already watched is neither checked nor stored.
    auto again = watch_folders::add(core.shared->db, core.shared->board, core.shared->commands, spelling, {"..", "New"});
    ASSERT_TRUE(again) << again.error().display();
    EXPECT_EQ(again->id, first->id);
    // The list passed in contains "..", which would be refused for a new folder. Success with the
    // old excludes shows that the existing folder is found before the list is looked at.
    EXPECT_EQ(again->excludes, defaults_and({"./Keep"}));
    // Adding a known folder again is not silent: it announces the folders and asks for a scan just
    // as the first time.
    EXPECT_THAT(sent(core), ElementsAre("FoldersChanged", "ScanFolder:" + first->id));
  }
  // The working directory belongs to the whole process, so it is put back for the tests that
  // follow.
  fs::current_path(old_cwd);
  EXPECT_EQ(count_rows(core, "watch_folders"), 1);
}

TEST(SetFolderExcludes, TrimsDropsEmptiesAndRefusesStepsOutside) {
  BareCore core;
  fs::create_directories(core.tmp / "watch");
  const std::string id = watch_folders::add(core.shared->db, core.shared->board, core.shared->commands, core.tmp / "watch", {})->id;
  sent(core);

  // The new list replaces the old one completely, defaults included. Entries are trimmed and empty
  // ones dropped, but otherwise kept as typed: unlike when adding a folder, "C\D" keeps its
  // backslash and "Stems" gets no "./". "..." is an ordinary name, not a step upwards.
  auto r = watch_folders::set_excludes(core.shared->db, core.shared->board, core.shared->commands, id, {"  Stems ", "", "./A/B", "...", "C\\D"});
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_THAT(r->excludes, ElementsAre("Stems", "./A/B", "...", "C\\D"));
  // Changing excludes leaves the set of folders as it was, so only a scan is asked for and no
  // FoldersChanged is sent.
  EXPECT_THAT(sent(core), ElementsAre("ScanFolder:" + id));

  // A ".." step is refused wherever it stands, even in "A/../B", which would end up inside the
  // folder. The valid entry beside it is not stored either.
  for (const char* bad : {"A/../B", "..", "./..", "x/.."}) {
    SCOPED_TRACE(bad);
    r = watch_folders::set_excludes(core.shared->db, core.shared->board, core.shared->commands, id, {"Fine", bad});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "an exclude can't point outside the folder");
  }
  // Still the list from the successful call, so none of the four refusals wrote a part of its
  // input.
  EXPECT_EQ(stored_excludes(core, id), R"(["Stems","./A/B","...","C\\D"])");

  r = watch_folders::set_excludes(core.shared->db, core.shared->board, core.shared->commands, "no-such-id", {"Stems"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "no such folder");
  // The queue was last emptied after the successful call, so this covers the four refused lists
  // and the unknown id together.
  EXPECT_TRUE(sent(core).empty());
}

TEST(SkipSubfolder, AddsOneEntryForAFolderStrictlyInside) {
  BareCore core;
  fs::create_directories(core.tmp / "watch/Old Mixes/Deep");
  fs::create_directories(core.tmp / "outside");
  auto folder = watch_folders::add(core.shared->db, core.shared->board, core.shared->commands, core.tmp / "watch", {});
  ASSERT_TRUE(folder);
  const std::string id = folder->id;
  sent(core);

  auto r = watch_folders::skip_subfolder(core.shared->db, core.shared->board, core.shared->commands, id, core.tmp / "watch/Old Mixes/Deep");
  ASSERT_TRUE(r) << r.error().display();
  // The absolute path is stored relative to the watched folder, so the entry doesn't repeat where
  // that folder lies.
  EXPECT_EQ(r->excludes, defaults_and({"./Old Mixes/Deep"}));
  EXPECT_THAT(sent(core), ElementsAre("ScanFolder:" + id));

  // Already there in another letter case: nothing added, still rescanned.
  fs::rename(core.tmp / "watch/Old Mixes/Deep", core.tmp / "watch/Old Mixes/DEEP");
  r = watch_folders::skip_subfolder(core.shared->db, core.shared->board, core.shared->commands, id, core.tmp / "watch/Old Mixes/DEEP");
  ASSERT_TRUE(r);
  // The entry keeps the spelling it was first stored with; the new letter case neither replaces it
  // nor adds a second one.
  EXPECT_EQ(r->excludes, defaults_and({"./Old Mixes/Deep"}));
  EXPECT_THAT(sent(core), ElementsAre("ScanFolder:" + id));

  // A path that does not exist is taken as typed.
  r = watch_folders::skip_subfolder(core.shared->db, core.shared->board, core.shared->commands, id, folder->path + "/Not There\\Yet");
  ASSERT_TRUE(r);
  // The backslash is turned into a slash here too, so "Not There\Yet" becomes two path steps.
  EXPECT_EQ(r->excludes.back(), "./Not There/Yet");
  sent(core);

  const std::string inside = "pick a folder inside " + folder->path;
  struct Case {
    std::string id;
    fs::path path;
    std::string message;
  };
  // The folder itself doesn't count as inside, with or without a trailing slash. The sibling case
  // gives a path ending in "watchx/a", which a plain text prefix test against "watch" would
  // accept, so the match has to end at a separator.
  const std::vector<Case> cases = {
      {id, core.tmp / "watch", inside},
      {id, core.tmp / "watch/", inside},
      {id, core.tmp / "outside", inside},
      {id, folder->path + "x/a", inside},  // a sibling whose name starts the same
      {"no-such-id", core.tmp / "watch/Old Mixes", "no such folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    r = watch_folders::skip_subfolder(core.shared->db, core.shared->board, core.shared->commands, c.id, c.path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.message);
  }
  EXPECT_TRUE(sent(core).empty());
}

TEST(RemoveFolder, TakesTheFilesAlongAndRegroupsOnTheCallingThread) {
  BareCore core;
  fs::create_directories(core.tmp / "watch");
  fs::create_directories(core.tmp / "kept");
  const std::string id = watch_folders::add(core.shared->db, core.shared->board, core.shared->commands, core.tmp / "watch", {})->id;
  const std::string kept = watch_folders::add(core.shared->db, core.shared->board, core.shared->commands, core.tmp / "kept", {})->id;
  // The file rows are written directly because no worker runs here to scan the folders. Two belong
  // to the folder to be removed and one to the folder that stays.
  core.exec("INSERT INTO files (id, watch_folder_id, relative_path, name, size, mtime, first_seen_at) VALUES"
            " ('f1', '" + id + "', 'a.wav', 'a.wav', 1, 1, 't'), ('f2', '" + id + "', 'b.wav', 'b.wav', 1, 1, 't'),"
            " ('f3', '" + kept + "', 'c.wav', 'c.wav', 1, 1, 't')");
  sent(core);
  // Subscribing only after both folders were added keeps events from the set-up out of this
  // channel.
  auto [events_tx, events] = base::channel<CoreEvent>();
  core.shared->board.subscribe(std::move(events_tx));

  auto r = watch_folders::remove(*core.shared, "no-such-id");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "no such folder");
  // An unknown id stops the removal before any regrouping, so a mistaken call costs no pass.
  EXPECT_EQ(core.songs->regroups.load(), 0);
  EXPECT_TRUE(sent(core).empty());

  r = watch_folders::remove(*core.shared, id);
  ASSERT_TRUE(r) << r.error().display();
  // No worker takes commands in this test, so a count of one right after the call returns means
  // the pass ran inside the call itself.
  EXPECT_EQ(core.songs->regroups.load(), 1);
  // Removing a folder is not a decision about a song, so the pass gets no hint.
  EXPECT_FALSE(core.songs->last_hint);
  EXPECT_THAT(sent(core), ElementsAre("FoldersChanged"));
  // Of the three file rows only f3 is left: f1 and f2 went with their folder.
  EXPECT_EQ(count_rows(core, "files"), 1);
  auto left = watch_folders::list(core.shared->db, core.shared->board);
  ASSERT_TRUE(left);
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ(left->front().id, kept);
  auto event = events.try_recv();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->kind, CoreEvent::Kind::LibraryChanged);
}

TEST(ListFolders, CountsPresentFilesAndReadsStoredValuesLeniently) {
  BareCore core;
  // The folders go in as w2, w1, w3 and are expected back as w1, w2, w3. Id, path and added_at all
  // agree on that order, so the test doesn't tell which of them sorts the list. The four files
  // cover each pairing of placeholder and missing_since.
  core.exec(
      "INSERT INTO watch_folders (id, path, excludes, added_at, state, last_scan_at) VALUES"
      " ('w2', '/b', 'not json', '2026-01-02T00:00:00.000Z', 'unreadable', NULL),"
      " ('w1', '/a', '[\"Stems\",\"./x\"]', '2026-01-01T00:00:00.000Z', 'missing', '2026-01-03T00:00:00.000Z'),"
      " ('w3', '/c', '[\"a\",1]', '2026-01-03T00:00:00.000Z', 'odd', NULL);"
      "INSERT INTO files (id, watch_folder_id, relative_path, name, size, mtime, first_seen_at, placeholder,"
      " missing_since) VALUES"
      " ('f1', 'w1', 'a.wav', 'a.wav', 1, 1, 't', 0, NULL),"
      " ('f2', 'w1', 'b.wav', 'b.wav', 1, 1, 't', 1, NULL),"
      " ('f3', 'w1', 'c.wav', 'c.wav', 1, 1, 't', 0, 'gone'),"
      " ('f4', 'w1', 'd.wav', 'd.wav', 1, 1, 't', 1, 'gone')");
  auto folders = watch_folders::list(core.shared->db, core.shared->board);
  ASSERT_TRUE(folders) << folders.error().display();
  ASSERT_EQ(folders->size(), 3u);
  const WatchFolder& a = (*folders)[0];
  EXPECT_EQ(a.id, "w1");
  // f1 is present and local, so it counts as audio; f2 is a present placeholder, so it counts as
  // online only. f3 and f4 have missing_since set and appear in neither number.
  EXPECT_EQ(a.audio_files, 1u);
  EXPECT_EQ(a.online_only, 1u);
  EXPECT_THAT(a.excludes, ElementsAre("Stems", "./x"));
  EXPECT_EQ(a.state, FolderState::Missing);
  EXPECT_EQ(a.last_scan_at, "2026-01-03T00:00:00.000Z");
  EXPECT_EQ((*folders)[1].id, "w2");
  // Excludes that can't be parsed read as an empty list, so one damaged row doesn't make the whole
  // listing fail.
  EXPECT_TRUE((*folders)[1].excludes.empty());
  EXPECT_EQ((*folders)[1].state, FolderState::Unreadable);
  // A single element that isn't a string empties the whole list: "a" is not kept on its own.
  EXPECT_TRUE((*folders)[2].excludes.empty());
  // A stored state that isn't recognised reads as Ok.
  EXPECT_EQ((*folders)[2].state, FolderState::Ok);

  // Compared as text, so the order of the keys and the camel case names are fixed as well as the
  // values.
  EXPECT_EQ(to_json(a),
            R"({"id":"w1","path":"/a","includeSubfolders":true,"excludes":["Stems","./x"],"state":"missing",)"
            R"("audioFiles":1,"onlineOnly":1,"lastScanAt":"2026-01-03T00:00:00.000Z"})");
  EXPECT_EQ(to_json((*folders)[1]),
            R"({"id":"w2","path":"/b","includeSubfolders":true,"excludes":[],"state":"unreadable",)"
            R"("audioFiles":0,"onlineOnly":0,"lastScanAt":null})");
}

TEST(Subfolders, HidesTheDefaultNamesUnlessGivenNames) {
  BareCore core;
  fs::create_directories(core.tmp / "watch/Stems/Inner");
  fs::create_directories(core.tmp / "watch/Mixes");
  // Without a list of names the defaults apply. Stems is still listed, marked as skipped, but the
  // walk doesn't go into it, which leaves two entries and no "Stems/Inner".
  auto defaults = watch_folders::subfolders(core.tmp / "watch", std::nullopt);
  ASSERT_TRUE(defaults) << defaults.error().display();
  ASSERT_EQ(defaults->size(), 2u);
  EXPECT_EQ((*defaults)[0].rel, "Mixes");
  EXPECT_EQ((*defaults)[1].rel, "Stems");
  EXPECT_TRUE((*defaults)[1].skipped_by_name);

  // An empty list is not the same as no list: it means that no name is skipped, so the walk enters
  // Stems and finds a third entry.
  auto none = watch_folders::subfolders(core.tmp / "watch", std::vector<std::string>{});
  ASSERT_TRUE(none);
  ASSERT_EQ(none->size(), 3u);
  EXPECT_EQ((*none)[2].rel, "Stems/Inner");

  auto gone = watch_folders::subfolders(core.tmp / "nowhere", std::nullopt);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text(), (core.tmp / "nowhere").native() + " isn't reachable");
  write_file(core.tmp / "file.wav", "x");
  auto file = watch_folders::subfolders(core.tmp / "file.wav", std::nullopt);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().text(), fs::canonical(core.tmp / "file.wav").native() + " isn't a folder");
}

// Linux names may hold any bytes: the records keep them for the file system,
// the JSON forms carry U+FFFD in their place and stay valid JSON.
TEST(FolderJson, NamesThatAreNotUtf8KeepTheirBytesAndGiveValidJson) {
  BareCore core;
  // U+FFFD, the replacement character, written out as its three UTF-8 bytes.
  const std::string r = "\xEF\xBF\xBD";
  const fs::path watch = core.tmp / "Mixes \xFF";
  // Neither 0xC0 nor 0xAF can stand here in valid UTF-8, so this name has two bad bytes in a row.
  fs::create_directories(watch / "Take \xC0\xAF");
  write_file(watch / "Take \xC0\xAF/a.wav", vantry_test::wav_bytes("xxxx"));
  auto added = watch_folders::add(core.shared->db, core.shared->board, core.shared->commands, watch, {"Old \xFE"});
  ASSERT_TRUE(added) << added.error().display();
  EXPECT_EQ(added->path, fs::canonical(watch).native());
  // Excludes are stored as JSON text, which is UTF-8: the entry is kept in its
  // repaired form, and the folder's other excludes stay readable.
  EXPECT_EQ(added->excludes, defaults_and({"./Old " + r}));

  auto listed = watch_folders::list(core.shared->db, core.shared->board);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  // The path comes back from the database with its original bytes; a repaired path would no longer
  // name the folder on disk.
  EXPECT_EQ(listed->front().path, added->path);
  // Parsing is a check in itself, since the JSON library throws on text that isn't valid UTF-8.
  const auto folder_back = nlohmann::json::parse(to_json(listed->front()));
  EXPECT_EQ(folder_back["path"], base::text::repair_utf8(added->path));
  EXPECT_THAT(folder_back["path"].get<std::string>(), testing::EndsWith("/Mixes " + r));
  EXPECT_EQ(folder_back["excludes"].back(), "./Old " + r);

  auto subs = watch_folders::subfolders(watch, std::vector<std::string>{});
  ASSERT_TRUE(subs) << subs.error().display();
  ASSERT_EQ(subs->size(), 1u);
  EXPECT_EQ(subs->front().rel, "Take \xC0\xAF");
  EXPECT_EQ(subs->front().audio_files, 1u);
  // Each bad byte gets its own replacement character, so the two bytes become two of them and not
  // one.
  EXPECT_EQ(nlohmann::json::parse(to_json(subs->front()))["rel"], "Take " + r + r);
}

TEST(VantryFolders, TheFacadeReachesTheWatchFolders) {
  vantry_test::TempDir tmp;
  fs::create_directories(tmp / "watch");
  VantryOptions options;
  options.songs = std::make_shared<vantry_test::FakeSongs>();
  // This opens a complete core with its own worker, which takes the commands itself, so the test
  // looks only at what the calls return.
  auto v = Vantry::open({tmp / "data", tmp / "cache", std::nullopt}, options);
  ASSERT_TRUE(v) << v.error().display();
  auto added = v->add_folder(tmp / "watch", {"Old"});
  ASSERT_TRUE(added) << added.error().display();
  EXPECT_EQ(added->excludes, defaults_and({"./Old"}));
  auto listed = v->folders();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().id, added->id);
  // The subfolder "New" was never created; a missing path is accepted here as well.
  auto skipped = v->skip_subfolder(added->id, tmp / "watch/New");
  ASSERT_TRUE(skipped);
  EXPECT_EQ(skipped->excludes.back(), "./New");
  // An empty list is valid and leaves the folder with no excludes, not even the defaults.
  EXPECT_TRUE(v->set_folder_excludes(added->id, {}));
  EXPECT_TRUE(v->subfolders(tmp / "watch", std::nullopt));
  ASSERT_TRUE(v->remove_folder(added->id));
  EXPECT_TRUE(v->folders()->empty());
}

}  // namespace
}  // namespace vantry_core
