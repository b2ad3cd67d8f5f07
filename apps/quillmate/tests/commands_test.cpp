/*
 * Drives the command table the way the page does: a name and JSON arguments go in, and a reply
 * comes back whose value is JSON text on success or a plain error text on failure. Most tests call
 * through a Shell, which holds an application with its own folders and a fake host; the threading
 * test builds its own Commands and pool instead. The phone tests depend on order, because the peer
 * cell can be filled once and the answers change when it is. Later tests cover the grant check on
 * plugin commands, the dialog and the event subscription.
 */
#include "quillmate_lib/commands.h"

#include <cctype>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "peer/crypto.h"
#include "peer/identity.h"
#include "peer/store.h"
#include "support/meeting_standin.h"
#include "support/shell_fixture.h"

namespace quillmate {
namespace {

using nlohmann::json;
using quillmate_test::Shell;

// A well-formed asset key: it has none of the characters that stream_url turns down, and it serves
// as the file name of the copy, without the extension.
constexpr const char* kKey = "0123456789abcdef0123456789abcdef-100";

// The encoder works on bytes, not characters, and writes capital hex digits: é is the two bytes C3
// A9 and comes out as %C3%A9. A percent sign is encoded too, so text that is already encoded gets
// encoded again.
TEST(PercentEncode, EncodesEveryByteButTheUnreservedOnes) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"D:\\x y\\\xC3\xA9.m4a", "D%3A%5Cx%20y%5C%C3%A9.m4a"},
      {"a/b", "a%2Fb"},
      {"", ""},
      {"AZaz09-._~", "AZaz09-._~"},
      {std::string("\n\x7F\xFF%+", 5), "%0A%7F%FF%25%2B"},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_encode_component(c.in), c.out) << c.in;
}

// Both arguments are millisecond ticks, now and last input. The difference is taken in 32 bits, so
// a counter that has passed zero still gives the true distance: 5000 less 4294966296 wraps to
// 6000, which is 6 seconds.
TEST(IdleSeconds, RoundsDownAndSurvivesAWrappedTickCount) {
  EXPECT_EQ(idle_seconds(10999, 10000), 0u);
  EXPECT_EQ(idle_seconds(11000, 10000), 1u);
  EXPECT_EQ(idle_seconds(5000, 0xFFFFFFFFu - 999), 6u);  // 1000 before the wrap, 5000 after
  EXPECT_EQ(idle_seconds(7, 7), 0u);
}

// Without a display the idle time is unknown, and that is a successful reply of null rather than
// an error. The variable is removed before the shell is built.
TEST(IdleSeconds, NoDisplayAnswersNull) {
  unsetenv("DISPLAY");
  Shell shell;
  auto r = shell("system_idle_seconds");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.value, "null");
}

// The page sees these texts, so they are compared whole. A missing key and a null value are
// different errors, and a wrong element inside a list is reported under the name of the list.
TEST(Commands, ArgumentRulesAndTheirTexts) {
  Shell shell;
  // The braces follow the JSON library's rule: a list made up of pairs that start with a string
  // becomes an object, any other list an array. So {"a", 1} is an array with a bad second element,
  // while {{"a", 1}} is a map.
  struct Case {
    const char* command;
    json args;
    std::string error;
  } cases[] = {
      {"add_folder", json::object(),
       "invalid args `path` for command `add_folder`: command add_folder missing required key path"},
      {"add_folder", {{"path", nullptr}},
       "invalid args `path` for command `add_folder`: invalid type: null, expected a string"},
      {"add_folder", {{"path", "/x"}, {"skip", "a"}},
       "invalid args `skip` for command `add_folder`: invalid type: string \"a\", expected a sequence"},
      {"subfolders", {{"path", 3}},
       "invalid args `path` for command `subfolders`: invalid type: integer `3`, expected a string"},
      {"set_folder_excludes", {{"id", "x"}, {"excludes", nullptr}},
       "invalid args `excludes` for command `set_folder_excludes`: invalid type: null, expected a sequence"},
      {"set_folder_excludes", {{"id", "x"}, {"excludes", {"a", 1}}},
       "invalid args `excludes` for command `set_folder_excludes`: invalid type: integer `1`, expected a string"},
      {"skip_subfolder", {{"id", "x"}},
       "invalid args `path` for command `skip_subfolder`: command skip_subfolder missing required key path"},
      {"remove_folder", json::object(),
       "invalid args `id` for command `remove_folder`: command remove_folder missing required key id"},
      {"compare", {{"keys", json::array({"a", 1})}},
       "invalid args `keys` for command `compare`: invalid type: integer `1`, expected a string"},
      {"compare", {{"keys", {{"a", 1}}}},
       "invalid args `keys` for command `compare`: invalid type: map, expected a sequence"},
      {"stream_url", json::object(),
       "invalid args `assetKey` for command `stream_url`: command stream_url missing required key assetKey"},
      {"apply", json::object(),
       "invalid args `decision` for command `apply`: command apply missing required key decision"},
      {"pairing_respond", {{"requestId", "r"}, {"allow", "yes"}},
       "invalid args `allow` for command `pairing_respond`: invalid type: string \"yes\", expected a boolean"},
      {"pairing_respond", {{"allow", true}},
       "invalid args `requestId` for command `pairing_respond`: command pairing_respond missing required key "
       "requestId"},
      {"remove_phone", json::object(),
       "invalid args `deviceId` for command `remove_phone`: command remove_phone missing required key deviceId"},
      // Names are exact.
      {"Status", json::object(), "Command Status not found"},
      {"nothing", json::object(), "Command nothing not found"},
  };
  for (const auto& c : cases) {
    auto r = shell(c.command, c.args);
    EXPECT_FALSE(r.ok) << c.command << " " << c.args.dump();
    EXPECT_EQ(r.value, c.error) << c.command << " " << c.args.dump();
  }
  // Nothing was added by the refused calls.
  EXPECT_EQ(shell("folders").value, "[]");
}

TEST(Commands, ApplyReportsTheDecisionReadersText) {
  Shell shell;
  // The key is present, so the failure comes from reading its content. Just the prefix and the
  // unknown kind are checked, which leaves the rest of the reader's wording free to change.
  auto r = shell("apply", {{"decision", {{"kind", "explode"}}}});
  ASSERT_FALSE(r.ok);
  EXPECT_THAT(r.value, testing::StartsWith("invalid args `decision` for command `apply`: "));
  EXPECT_THAT(r.value, testing::HasSubstr("explode"));
}

// In the array form the kind comes first and the fields follow by position: rename, song id, name.
TEST(Commands, ApplyReadsTheObjectAndTheArrayFormAlike) {
  Shell shell;
  // Both read; the library then refuses the rename of a song it lacks.
  for (const json& decision : {json{{"kind", "rename"}, {"songId", "s9"}, {"name", "New"}},
                               json::array({"rename", "s9", "New"})}) {
    auto r = shell("apply", {{"decision", decision}});
    EXPECT_FALSE(r.ok) << decision.dump();
    // This text comes from the library, not from the argument reader, so it proves that the
    // decision was decoded. A form that failed to read would answer with "invalid args" instead.
    EXPECT_EQ(r.value, "that song no longer exists") << decision.dump();
  }
  // The kind counts as an element: rename with a song id alone has length 2 where 3 are needed.
  auto r = shell("apply", {{"decision", json::array({"rename", "s9"})}});
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.value, "invalid args `decision` for command `apply`: invalid length 2, expected 3 elements for `rename`");
}

TEST(Commands, FolderRoundTripAndCoreErrorsAsOneLine) {
  Shell shell;
  auto music = shell.tmp / "music";
  // The Stems subfolder is there for the exclusion checks further down.
  std::filesystem::create_directories(music / "Stems");
  // A null skip is accepted like a missing one, unlike a null path, which is refused.
  auto added = shell("add_folder", {{"path", music.string()}, {"skip", nullptr}});
  ASSERT_TRUE(added.ok) << added.value;
  auto folder = json::parse(added.value);
  // The folder is stored under its canonical path, which can differ from the one passed in when
  // the temporary folder is reached through a link.
  EXPECT_EQ(folder["path"], std::filesystem::canonical(music).string());
  // Watched already: the same folder, skip ignored.
  auto again = shell("add_folder", {{"path", music.string()}, {"skip", {"x"}}});
  EXPECT_EQ(json::parse(again.value)["id"], folder["id"]);
  EXPECT_EQ(json::parse(again.value)["excludes"], folder["excludes"]);

  // Parsed with the ordered type because the plain one sorts keys by name and would hide the order
  // in which they were written.
  auto listed = nlohmann::ordered_json::parse(shell("folders").value);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].begin().key(), "id");  // declared order

  // An empty list and a missing one differ. With an empty nameExcludes no name is excluded, so
  // Stems is not skipped; with the key left out the command falls back on exclusions that cover
  // Stems.
  auto subs = json::parse(shell("subfolders", {{"path", music.string()}, {"nameExcludes", json::array()}}).value);
  ASSERT_EQ(subs.size(), 1u);
  EXPECT_EQ(subs[0]["skippedByName"], false);
  subs = json::parse(shell("subfolders", {{"path", music.string()}}).value);
  EXPECT_EQ(subs[0]["skippedByName"], true);

  // The error starts with the path as it was given, followed by the system's own reason.
  auto missing = shell("add_folder", {{"path", (shell.tmp / "nope").string()}});
  ASSERT_FALSE(missing.ok);
  EXPECT_EQ(missing.value, (shell.tmp / "nope").string() + " isn't reachable: No such file or directory");

  EXPECT_EQ(shell("remove_folder", {{"id", "unknown"}}).value, "no such folder");
  auto removed = shell("remove_folder", {{"id", folder["id"]}});
  EXPECT_TRUE(removed.ok);
  // A command with nothing to return succeeds with JSON null.
  EXPECT_EQ(removed.value, "null");
  EXPECT_EQ(shell("folders").value, "[]");
}

TEST(Commands, SynchronousAndRecordReplies) {
  Shell shell;
  // The worker's first scan of no folders may still be under way.
  auto status = json::parse(shell("status").value);
  // At most 500 waits of 10 ms, about five seconds. If the phase never settles the loop still
  // ends, and the check after it fails with the phase that was reached.
  for (int i = 0; i < 500 && status["phase"] != "idle"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    status = json::parse(shell("status").value);
  }
  EXPECT_EQ(status["phase"], "idle");
  // Asked twice in a row: the question must not change the answer.
  EXPECT_EQ(shell("can_update_quietly").value, "true");
  EXPECT_EQ(shell("can_update_quietly").value, "true");
  auto library = json::parse(shell("library").value);
  EXPECT_TRUE(library["songs"].empty());
  EXPECT_TRUE(shell("rescan").ok);
}

// The table is compared as a sequence, so the order of the entries counts as well as their names
// and where they run. A new command has to be added here at the same position.
TEST(Commands, TheTableNamesEveryCommandAndWhereItRuns) {
  using R = Commands::Runs;
  const std::vector<std::pair<std::string_view, R>> expected = {
      {"folders", R::pool},        {"subfolders", R::pool},      {"add_folder", R::pool},
      {"remove_folder", R::pool},  {"skip_subfolder", R::pool},  {"set_folder_excludes", R::pool},
      {"rescan", R::pool},         {"status", R::caller},        {"library", R::pool},
      {"apply", R::pool},          {"compare", R::pool},         {"stream_url", R::caller},
      {"report_context", R::pool}, {"peer_status", R::caller},   {"pairing_start", R::pool},
      {"pairing_respond", R::pool}, {"pairing_cancel", R::caller}, {"phones", R::pool},
      {"remove_phone", R::pool},   {"system_idle_seconds", R::caller}, {"can_update_quietly", R::caller},
  };
  std::vector<std::pair<std::string_view, R>> table;
  for (const auto& c : Commands::app_commands()) table.emplace_back(c.name, c.runs);
  EXPECT_EQ(table, expected);

  // Every listed name is handled, and only in its exact spelling.
  Shell shell;
  for (const auto& [name, runs] : expected) {
    // The calls carry no arguments, so many of them fail. That is fine here: any reply other than
    // "not found" shows that the name has a handler.
    EXPECT_NE(shell(std::string(name)).value, fmt::format("Command {} not found", name)) << name;
    std::string upper(name);
    // toupper is defined for unsigned char values and EOF, hence the cast. The names start with a
    // small letter, so the changed spelling is always a different one.
    upper[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[0])));
    EXPECT_EQ(shell(upper).value, fmt::format("Command {} not found", upper));
  }
}

// A one-thread pool held shut while the command is called, then a marker job
// queued behind it: a body posted once runs before the marker, one posted
// twice (a job that posts again) after it.
TEST(Commands, EachCommandLeavesTheCallerAtMostOnce) {
  using CT = Commands::CallerThread;
  // on_pool is where the reply must come from. status runs on the caller by the table, yet has to
  // move to the pool when the caller must stay free; folders goes to the pool in both modes.
  struct Case {
    const char* name;
    CT caller;
    bool on_pool;
  } cases[] = {
      {"folders", CT::may_run_short_work, true},
      {"phones", CT::may_run_short_work, true},
      {"status", CT::may_run_short_work, false},
      {"status", CT::stays_free, true},
      {"can_update_quietly", CT::stays_free, true},
      {"folders", CT::stays_free, true},
  };
  Shell shell;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.caller == CT::stays_free ? " (caller stays free)" : ""));
    // Fresh for each case and declared before the Commands that refer to it, so it is destroyed
    // after them.
    BlockingPool pool(1);
    Commands commands(shell.context, shell.app->state, shell.host, pool, "test://asset/", c.caller);
    std::promise<void> gate;
    std::promise<std::thread::id> pool_thread;
    // Takes the only pool thread and holds it until the gate opens. share() turns the move-only
    // future into a copyable one, so the job itself can be copied.
    pool.post([&pool_thread, shut = gate.get_future().share()] {
      pool_thread.set_value(std::this_thread::get_id());
      shut.wait();
    });
    // Waits until the holding job has really started. From here on nothing else can run on the
    // pool, and the id is what the reply's thread is compared with.
    const auto pool_id = pool_thread.get_future().get();

    std::mutex lock;  // guards order
    std::vector<std::string> order;
    std::promise<std::thread::id> answered;
    std::promise<void> marked;
    // Runs on whichever thread produced the reply and notes its id. A second reply would make
    // set_value throw, since a promise takes one value.
    commands.invoke(c.name, json::object(), Caller{}, [&](Reply r) {
      EXPECT_TRUE(r.ok) << r.value;
      std::lock_guard guard(lock);
      order.push_back("reply");
      answered.set_value(std::this_thread::get_id());
    });
    // Queued while the gate is still shut, so it is behind a body that invoke has posted. A
    // command that ran on the caller has already pushed its reply by now.
    pool.post([&] {
      std::lock_guard guard(lock);
      order.push_back("marker");
      marked.set_value();
    });
    gate.set_value();
    auto answer = answered.get_future();
    // The time limit turns a reply that never comes into a failed test instead of a hang.
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(answer.get(), c.on_pool ? pool_id : std::this_thread::get_id());
    // Both pushes happen before the promises waited for here are set, so the list can then be read
    // without the lock.
    marked.get_future().wait();
    EXPECT_EQ(order, (std::vector<std::string>{"reply", "marker"}));
  }
}

// The reply is the host's asset base followed by the file's path, and it is null as long as the
// file does not exist.
TEST(Commands, StreamUrlEncodesTheWholePathAsOneComponent) {
  Shell shell(std::map<std::string, std::string>{{"VELMARO_DATA_DIR", ""}});
  EXPECT_EQ(shell("stream_url", {{"assetKey", kKey}}).value, "null");  // no copy written yet
  // Keys with a dot, a slash, a backslash or a colon get the same null as a missing copy, not an
  // error text.
  for (const char* bad : {"../x", "a.b", "a/b", "a\\b", "a:b"})
    EXPECT_EQ(shell("stream_url", {{"assetKey", bad}}).value, "null") << bad;

  // The copy is looked up in the listen folder of the cache, under the key with .m4a added.
  auto listen = shell.app->cache_dir / "listen";
  quillmate_test::write_file(listen / (std::string(kKey) + ".m4a"), "m4a");
  auto r = shell("stream_url", {{"assetKey", kKey}});
  ASSERT_TRUE(r.ok);
  std::string url = json::parse(r.value);
  std::string path = (listen / (std::string(kKey) + ".m4a")).string();
  EXPECT_EQ(url, "test://asset/" + percent_encode_component(path));
  // The slashes of the path must arrive as %2F: /c/listen becomes %2Fc%2Flisten, so the path stays
  // one component of the URL.
  EXPECT_EQ(url.substr(std::string("test://asset/").size()).find('/'), std::string::npos);
}

// Here the cell is first empty and then holds a failure; the test after this one fills it with a
// running link.
TEST(PeerCommands, FollowTheCellThroughItsThreeStates) {
  Shell shell;
  auto& cell = *shell.app->state.peer;
  // The name has two leading spaces and a trailing no-break space, the bytes C2 A0, and the status
  // must show it trimmed. It is set after the shell was built, so the name is read later than
  // that.
  setenv("COMPUTERNAME", "  Studio\xC2\xA0", 1);
  // Each entry is a JSON array of a command name and its arguments. phones is left out because it
  // answers with an empty list in both states instead of an error.
  const json phone_calls[] = {
      {"pairing_start", json::object()},
      {"pairing_respond", {{"requestId", "r"}, {"allow", true}}},
      {"pairing_cancel", json::object()},
      {"remove_phone", {{"deviceId", "d"}}},
  };
  for (const auto& c : phone_calls)
    EXPECT_EQ(shell(c[0], c[1]).value, "the phone connection is still starting") << c[0];
  EXPECT_EQ(shell("phones").value, "[]");
  // Compared as text, which also fixes the order of the keys and that error is present as null.
  EXPECT_EQ(shell("peer_status").value,
            R"({"meeting":"connecting","vantryId":"","vantryName":"Studio","phonesConnected":0,"error":null})");

  // A string put into the cell stands for a link that failed to start; its text becomes the end of
  // the error replies and the error of the status.
  ASSERT_TRUE(cell.set(std::string("identity unreadable")));
  EXPECT_FALSE(cell.set(std::string("another failure")));  // set once
  for (const auto& c : phone_calls)
    EXPECT_EQ(shell(c[0], c[1]).value, "the phone connection isn't available: identity unreadable") << c[0];
  EXPECT_EQ(shell("phones").value, "[]");
  EXPECT_EQ(json::parse(shell("peer_status").value)["meeting"], "offline");
  EXPECT_EQ(json::parse(shell("peer_status").value)["error"], "identity unreadable");
  // The environment belongs to the whole process, so the variable is removed before later tests
  // run.
  unsetenv("COMPUTERNAME");
}

// The commands against the real phone link, connected to a meeting point
// that answers, with one phone paired before it started.
TEST(PeerCommands, CallTheRunningLink) {
  // Declared before the shell, so it is still there while the shell is taken down.
  peer_test::MeetingStandin standin;
  Shell shell;
  const peer::Identity phone = peer::identity_from_key(peer::generate_identity_key());
  {
    // The store is open in this block alone, so it is closed again before the link starts on the
    // same data folder and finds the phone there.
    auto store = peer::PeerStore::open(shell.app->data_dir / "peers.sqlite3");
    ASSERT_TRUE(store) << store.error().display();
    ASSERT_TRUE((*store)->upsert_phone({phone.vantry_id, "Pad", phone.public_key, {}, "2026-01-01T00:00:00.000Z", {}}));
  }
  auto link = quillmate_test::phone_link_starter(standin.url())(shell.app->data_dir, *shell.app->state.vantry);
  ASSERT_TRUE(link) << link.error().display();
  // Without this wait the status below could still say connecting.
  ASSERT_TRUE(quillmate_test::wait_connected(*link));
  // Subscribed before any command runs, so the event that the cancel causes cannot be missed.
  auto events = link->subscribe();
  // From here on the commands reach the link; until the cell is filled they would answer that it
  // is still starting.
  ASSERT_TRUE(shell.app->state.peer->set(*link));

  EXPECT_EQ(shell("peer_status").value, R"({"meeting":"connected","vantryId":")" + link->status().vantry_id +
                                            R"(","vantryName":"Desk","phonesConnected":0,"error":null})");
  // Just the start is compared, since the rest of the address is made by the link.
  EXPECT_THAT(shell("pairing_start").value, testing::StartsWith(R"({"url":"https://app.example.test/)"));
  EXPECT_EQ(shell("pairing_respond", {{"requestId", "r"}, {"allow", false}}).value,
            "that pairing request is no longer waiting");
  EXPECT_EQ(shell("pairing_cancel").value, "null");
  peer::PeerEvent event;
  // Waits up to ten seconds for the first event since subscribing, which has to be the end of the
  // pairing.
  ASSERT_EQ(events.recv_until(std::chrono::steady_clock::now() + std::chrono::seconds(10), event), base::RecvStatus::Ok);
  // The code it started is ended.
  EXPECT_EQ(peer::to_app_event(event), (peer::AppEvent{"pairing-ended", R"({"reason":"cancelled"})"}));

  EXPECT_EQ(shell("phones").value, R"([{"deviceId":")" + phone.vantry_id +
                                       R"(","name":"Pad","pairedAt":"2026-01-01T00:00:00.000Z",)"
                                       R"("lastSeenAt":null,"connected":false,"path":null}])");
  // Removal takes the phone out of the list at once, and removing it a second time is an error
  // rather than a silent success.
  EXPECT_EQ(shell("remove_phone", {{"deviceId", phone.vantry_id}}).value, "null");
  EXPECT_EQ(shell("phones").value, "[]");
  EXPECT_EQ(shell("remove_phone", {{"deviceId", phone.vantry_id}}).value, "that phone isn't paired");
}

// The grant is checked before the command is looked up: an unknown plugin gets the same refusal as
// a real command without a grant, and a granted name without a handler gets "not found". Capitals
// count, so TITLE is refused although title is granted.
TEST(ShellCommands, TheGrantCheck) {
  Shell shell;
  auto refused = [](const std::string& name) { return "Command " + name + " not allowed by ACL"; };
  for (const char* name : {"plugin:window|close", "plugin:window|minimize", "plugin:window|set_position",
                           "plugin:window|set_size", "plugin:window|set_title", "plugin:window|start_dragging",
                           "plugin:log|log", "plugin:dialog|save", "plugin:dialog|message", "plugin:process|exit",
                           "plugin:app|exit", "plugin:nothing|at_all", "plugin:window|TITLE"})
    EXPECT_EQ(shell(name).value, refused(name)) << name;

  // Replies are JSON, so a string arrives in quotes and has to be parsed before it is compared.
  EXPECT_EQ(json::parse(shell("plugin:window|title").value), "Velmaro Vantry");
  EXPECT_EQ(json::parse(shell("plugin:window|inner_size").value)["width"], 1280);
  EXPECT_EQ(shell("plugin:window|is_maximized").value, "false");
  EXPECT_EQ(json::parse(shell("plugin:app|version").value), "0.1.5");
  EXPECT_EQ(json::parse(shell("plugin:app|name").value), "Velmaro Vantry");

  // Another window, or a page that is not the embedded one.
  EXPECT_EQ(shell("plugin:app|version", {}, Caller{"other", true, nullptr}).value, refused("plugin:app|version"));
  EXPECT_EQ(shell("plugin:app|version", {}, Caller{"main", false, nullptr}).value, refused("plugin:app|version"));
  // Application commands are never checked.
  EXPECT_TRUE(shell("status", {}, Caller{"other", false, nullptr}).ok);

  // These are granted, so the refusal comes from the updater and not from the grant check.
  for (const char* name : {"plugin:updater|check", "plugin:updater|download", "plugin:updater|install",
                           "plugin:updater|download_and_install", "plugin:process|restart"})
    EXPECT_EQ(shell(name).value, "the updater is not available") << name;
  // Granted, but this shell has no such command.
  EXPECT_EQ(shell("plugin:tray|new").value, "Command plugin:tray|new not found");
}

TEST(ShellCommands, GrantListShape) {
  auto c = build_app_context({});
  // The total of the counts per plugin listed below; a grant added or removed changes both.
  EXPECT_EQ(c.grants.size(), 98u);
  std::map<std::string, int> per;
  for (const auto& [key, grant] : c.grants) {
    // A key reads plugin:name|command, and the prefix is 7 characters long. In plugin:window|close
    // the bar is at 13, so 13 - 7 = 6 characters are taken: window.
    ++per[key.substr(7, key.find('|') - 7)];
    EXPECT_EQ(grant.window, "main");
  }
  EXPECT_EQ(per, (std::map<std::string, int>{{"app", 8}, {"dialog", 1}, {"event", 4}, {"image", 5}, {"menu", 22},
                                              {"path", 8}, {"process", 1}, {"resources", 1}, {"tray", 12},
                                              {"updater", 4}, {"webview", 4}, {"window", 28}}));
  // The lengths alone are pinned here, so a value that was cut short or extended fails.
  EXPECT_EQ(c.settings.identifier.size(), 26u);
  EXPECT_EQ(c.settings.plugins["updater"]["endpoints"][0].get<std::string>().size(), 48u);
  EXPECT_EQ(c.settings.plugins["updater"]["pubkey"].get<std::string>().size(), 152u);
}

TEST(ShellCommands, DialogAndEvents) {
  Shell shell;
  // The fake host returns this in place of a real dialog; the command must pass it on unchanged
  // and hand the page's options to the host.
  shell.host.dialog_answer = json::array({"/a", "/b"});
  auto r = shell("plugin:dialog|open", {{"options", {{"directory", true}, {"multiple", true}, {"title", "Pick"}}}});
  EXPECT_EQ(r.value, R"(["/a","/b"])");
  EXPECT_EQ(shell.host.last_dialog_options["title"], "Pick");

  std::vector<std::string> got;
  std::mutex m;
  // The session's sink writes down what the page would receive, under the mutex so that it may be
  // called from any thread.
  auto session = std::make_shared<EventSession>([&](const std::string& name, const std::string& payload) {
    std::lock_guard g(m);
    got.push_back(name + " " + payload);
  });
  shell.app->events->attach(session);
  // The caller carries the session, so listen registers the event for this page. Attaching the
  // session does not subscribe it to anything by itself.
  Caller caller{"main", true, session};
  // The reply is the id of the listener, which unlisten needs together with the event's name.
  auto id = shell("plugin:event|listen", {{"event", "library-changed"}}, caller);
  ASSERT_TRUE(id.ok) << id.value;
  shell.app->events->emit("library-changed", "null");
  shell.app->events->emit("status-changed", "{}");  // nobody listens
  EXPECT_EQ(shell("plugin:event|unlisten", {{"event", "library-changed"}, {"eventId", json::parse(id.value)}}, caller)
                .value,
            "null");
  shell.app->events->emit("library-changed", "null");
  std::lock_guard g(m);
  // One entry: the status event had no listener, and the second library event came after unlisten.
  EXPECT_EQ(got, std::vector<std::string>{"library-changed null"});
}

}  // namespace
}  // namespace quillmate
