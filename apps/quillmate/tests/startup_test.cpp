/*
 * Checks application start-up: which folders the environment selects, how the peer link's start
 * and later events are reported, how core events are forwarded, and when a window is maximised.
 * Many cases build a Shell, attach a Recorder's session to an event hub, act through shell
 * commands and then wait on the Recorder for what a page would receive. Peer starts run beside the
 * test thread, so several cases hold the start behind a promise until the session is attached; the
 * first status then can't come too early. Sessions name the events they listen for before they are
 * attached.
 */
#include "quillmate_lib/startup.h"

#include <cstdlib>
#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "peer/config.h"
#include "support/meeting_standin.h"
#include "support/shell_fixture.h"

namespace quillmate {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using quillmate_test::fixed_env;
using quillmate_test::Shell;

TEST(Folders, FollowXdgWithHomeFallbacks) {
  // One variable of each kind: an absolute XDG_DATA_HOME is used as it is, the relative
  // XDG_CACHE_HOME falls back to /h/.cache, and the unset state variable falls back to
  // /h/.local/state. The id is appended to each.
  auto f = resolve_app_folders(fixed_env({{"HOME", "/h"}, {"XDG_DATA_HOME", "/d"}, {"XDG_CACHE_HOME", "rel"}}), "id");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->data, "/d/id");
  EXPECT_EQ(f->cache, "/h/.cache/id");  // a relative value is ignored
  EXPECT_EQ(f->log, "/h/.local/state/id");
  auto none = resolve_app_folders(fixed_env({}), "id");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().display(), "no home folder to put XDG_DATA_HOME in");

  // An empty variable counts as not set, so it yields no override rather than an empty path.
  EXPECT_FALSE(data_dir_override(fixed_env({{"VELMARO_DATA_DIR", ""}})));
  EXPECT_EQ(data_dir_override(fixed_env({{"VELMARO_DATA_DIR", "/v"}})), fs::path("/v"));
}

TEST(Setup, DefaultFoldersKeepTheConfiguredScope) {
  // The empty override must behave as if it were absent, which leaves the fixture's own XDG
  // folders in charge.
  Shell shell(std::map<std::string, std::string>{{"VELMARO_DATA_DIR", ""}});
  EXPECT_EQ(shell.app->data_dir, shell.tmp / "xdg-data" / kIdentifier);
  EXPECT_EQ(shell.app->cache_dir, shell.tmp / "xdg-cache" / kIdentifier);
  // Only the listen folder is in scope, not the cache folder around it.
  EXPECT_EQ(shell.app->scope.folders(), std::vector<fs::path>{shell.tmp / "xdg-cache" / kIdentifier / "listen"});
  EXPECT_TRUE(fs::is_directory(shell.app->cache_dir / "listen"));
  EXPECT_EQ(shell.app->state.log_dir, shell.tmp / "xdg-state" / kIdentifier);
}

TEST(Setup, DataFolderFromTheEnvironmentWidensTheScope) {
  quillmate_test::TempDir other;
  Shell shell(std::map<std::string, std::string>{{"VELMARO_DATA_DIR", other.path().string()}});
  EXPECT_EQ(shell.app->data_dir, other.path());
  EXPECT_EQ(shell.app->cache_dir, other / "cache");
  // The default listen folder stays in scope and the override's is added after it. The vectors are
  // compared element by element, so the order counts too.
  EXPECT_EQ(shell.app->scope.folders(),
            (std::vector<fs::path>{shell.tmp / "xdg-cache" / kIdentifier / "listen", other / "cache/listen"}));
  EXPECT_TRUE(fs::exists(other / "library.sqlite3"));
}

TEST(Setup, ACoreThatCannotOpenFailsWithItsFullText) {
  quillmate_test::TempDir tmp;
  // A regular file at the data path makes creating anything below it fail whatever the user's
  // permissions, so the failure doesn't depend on who runs the tests.
  quillmate_test::write_file(tmp / "blocked", "a file where the data folder should be");
  SetupOptions options;
  options.env = fixed_env({{"HOME", tmp.path().string()}, {"VELMARO_DATA_DIR", (tmp / "blocked").string()}});
  auto app = setup_app(build_app_context({}), std::move(options));
  ASSERT_FALSE(app);
  EXPECT_THAT(app.error().display(), testing::HasSubstr(": "));  // message and causes, one line
}

// Keeps the events its session delivers, in order of arrival. Deliveries come from other threads,
// so events is touched only under lock, and each arrival wakes the waiters to test their condition
// again.
class Recorder {
 public:
  // The callback holds a plain this while the session is shared with the hubs it is attached to.
  // It uses members declared further down, which works because nothing can deliver before the
  // Recorder is fully built.
  std::shared_ptr<EventSession> session = std::make_shared<EventSession>([this](const auto& n, const auto& p) {
    std::lock_guard g(lock);
    events.emplace_back(n, p);
    arrived.notify_all();
  });
  // Returns a copy of everything recorded so far: more than n if others arrived, fewer if 30 s ran
  // out. Callers therefore check the size, and a size of exactly n also shows that no extra event
  // had come by then.
  std::vector<std::pair<std::string, std::string>> wait_for(size_t n) {
    std::unique_lock g(lock);
    arrived.wait_for(g, std::chrono::seconds(30), [&] { return events.size() >= n; });
    return events;
  }
  // Whether an event with this payload part arrived within 30 s.
  bool wait_for_payload(const std::string& part) {
    return wait_for_event([&](const auto& e) { return e.second.find(part) != std::string::npos; });
  }
  // The payload of the first event of this name, once one arrived within 30 s.
  std::optional<std::string> wait_for_named(const std::string& name) {
    if (!wait_for_event([&](const auto& e) { return e.first == name; })) return std::nullopt;
    // The lock was given up after the wait. That does no harm, since events are only appended and
    // the match just found is still there.
    std::lock_guard g(lock);
    return std::find_if(events.begin(), events.end(), [&](const auto& e) { return e.first == name; })->second;
  }
  // Scans the whole record at each wake-up, so an event that arrived before the call counts as
  // well.
  template <class Match>
  bool wait_for_event(Match match) {
    std::unique_lock g(lock);
    return arrived.wait_for(g, std::chrono::seconds(30), [&] { return std::any_of(events.begin(), events.end(), match); });
  }
  std::mutex lock;
  std::condition_variable arrived;
  std::vector<std::pair<std::string, std::string>> events;
};

TEST(PeerStart, AFailedStartIsReportedOnceAndLeavesTheRestUsable) {
  base::log::Capture capture;
  // Declared before the Shell, so it is destroyed after it and outlives the application that
  // delivers to it.
  Recorder rec;
  std::promise<void> go;
  // A shared future can be copied, which keeps the lambda that captures it copyable.
  auto gate = go.get_future().share();
  PeerStarter failing = [gate](const fs::path&, const vantry_core::Vantry&) -> base::Result<peer::Peer> {
    gate.wait();
    return base::fail(base::Error("no key").context("reading the identity"));
  };
  Shell shell({}, failing);
  rec.session->listen("peer-status-changed");
  shell.app->events->attach(rec.session);
  // The starter is still blocked on the gate here, so this shows that neither set-up nor the
  // command waits for the link.
  EXPECT_EQ(shell("pairing_start").value, "the phone connection is still starting");
  go.set_value();
  auto events = rec.wait_for(1);
  ASSERT_EQ(events.size(), 1u);
  // The context comes before its cause, giving "reading the identity: no key". The text is
  // compared as a whole, so the order of the keys is checked too.
  EXPECT_EQ(events[0].second, R"({"meeting":"offline","vantryId":"","vantryName":")" + peer::default_desktop_name() +
                                  R"(","phonesConnected":0,"error":"reading the identity: no key"})");
  // The same command now gives the stored cause, while commands that can do without the link still
  // answer: phones with an empty list, folders as usual.
  EXPECT_EQ(shell("pairing_start").value, "the phone connection isn't available: reading the identity: no key");
  EXPECT_EQ(shell("phones").value, "[]");
  EXPECT_TRUE(shell("folders").ok);
  EXPECT_THAT(capture.messages("quillmate_lib"),
              testing::Contains("phone connection not started: reading the identity: no key"));
}

// The real phone link, started once it has reached the meeting point, so
// that its first status is settled.
PeerStarter connected_link(const peer_test::MeetingStandin& standin, std::shared_future<void> gate = {}) {
  return [gate, start = quillmate_test::phone_link_starter(standin.url())](const fs::path& dir,
                                                                          const vantry_core::Vantry& core) {
    // A default shared_future is not valid, so leaving the gate out means starting at once.
    if (gate.valid()) gate.wait();
    auto link = start(dir, core);
    // A link that failed to start skips this check and is returned with its own error.
    if (link && !quillmate_test::wait_connected(*link)) return base::Result<peer::Peer>(base::fail("never connected"));
    return link;
  };
}

// The first status is the record's reply form; the link's own events are
// mapped as the phone link maps them, keys ascending.
TEST(PeerStart, ForwardsTheFirstStatusThenTheLinksEvents) {
  // Declared before the Shell, so the meeting point is still there while the link shuts down.
  peer_test::MeetingStandin standin;
  Recorder rec;
  std::promise<void> go;
  Shell shell({}, connected_link(standin, go.get_future().share()));
  rec.session->listen("peer-status-changed");
  rec.session->listen("pairing-ended");
  shell.app->events->attach(rec.session);
  go.set_value();
  const auto first = rec.wait_for(1);
  ASSERT_EQ(first.size(), 1u);
  // The test can't know the id beforehand, so it is read from the payload and put into the
  // expected text. The comparison then covers the other fields and their order.
  const std::string id = json::parse(first[0].second)["vantryId"];
  EXPECT_EQ(first[0], (std::pair<std::string, std::string>{
                          "peer-status-changed", R"({"meeting":"connected","vantryId":")" + id +
                                                     R"(","vantryName":"Desk","phonesConnected":0,"error":null})"}));

  ASSERT_TRUE(shell("pairing_start").ok);
  ASSERT_EQ(shell("pairing_cancel").value, "null");
  // Waiting for the cancellation before the connection is cut fixes the order of the second and
  // third events.
  ASSERT_EQ(rec.wait_for(2).size(), 2u);
  ASSERT_TRUE(standin.close_desktop(4000));  // the link goes offline with a reason
  const auto events = rec.wait_for(3);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1], (std::pair<std::string, std::string>{"pairing-ended", R"({"reason":"cancelled"})"}));
  EXPECT_EQ(events[2].first, "peer-status-changed");
  EXPECT_THAT(events[2].second, testing::StartsWith(R"({"error":")"));
  // A parsed json object keeps its keys sorted and dump() without arguments adds no spaces, so an
  // unchanged round trip proves both. Sorted keys also put "error" ahead of "meeting", unlike in
  // the first status.
  EXPECT_EQ(events[2].second, json::parse(events[2].second).dump());  // keys ascending, compact
  EXPECT_EQ(json::parse(events[2].second)["meeting"], "offline");
}

// The phone link itself, with an identity file it cannot read.
TEST(PeerStart, AnUnreadableIdentityLeavesTheApplicationUsable) {
  quillmate_test::TempDir data;
  fs::create_directories(data / "identity.key");  // a folder where the key file goes
  // The phone link reads its configuration from the process's environment.
  setenv("VELMARO_DATA_DIR", data.path().c_str(), 1);
  // The start is expected to fail on the identity, so nothing here depends on this address
  // answering.
  setenv("VELMARO_MEETING_URL", "ws://127.0.0.1:9/none", 1);
  Recorder rec;
  std::promise<void> go;
  auto gate = go.get_future().share();
  PeerStarter real = [gate](const fs::path& dir, const vantry_core::Vantry& core) {
    gate.wait();
    return start_phone_link(dir, core);
  };
  {
    // The folder is given twice: here for set-up, and above in the process's environment for the
    // link. The block ends the Shell before the variables are removed, because changing the
    // environment while another thread reads it is undefined.
    Shell shell(std::map<std::string, std::string>{{"VELMARO_DATA_DIR", data.path().string()}}, real);
    rec.session->listen("peer-status-changed");
    shell.app->events->attach(rec.session);
    go.set_value();
    auto events = rec.wait_for(1);
    ASSERT_EQ(events.size(), 1u);
    auto status = json::parse(events[0].second);
    EXPECT_EQ(status["meeting"], "offline");
    EXPECT_THAT(status["error"].get<std::string>(), testing::StartsWith("loading the vantry identity: reading "));
    EXPECT_TRUE(shell("folders").ok);
    EXPECT_EQ(shell("phones").value, "[]");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // nothing more follows
    // One event is already recorded, so this returns at once, and a second one that came during
    // the pause would make the size 2.
    EXPECT_EQ(rec.wait_for(1).size(), 1u);
  }
  unsetenv("VELMARO_DATA_DIR");
  unsetenv("VELMARO_MEETING_URL");
}

size_t running_threads() {
  // Linux lists one entry per thread here, and the iterator leaves out "." and "..", so the
  // distance is the thread count.
  return static_cast<size_t>(std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator()));
}
// running_threads() once it is `expected`, or after 5 s. A joined thread is
// still listed for a moment: the system reaps it after the join returns.
size_t running_threads_once(size_t expected) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (running_threads() != expected && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Counts again instead of returning a bool, so a failed comparison shows how many threads were
  // left.
  return running_threads();
}

// The real phone link against a meeting point that answers: stopped while it
// starts, while it signs in, or once it is connected, the application leaves
// no thread behind (the sanitizer build also reports any leak at exit).
TEST(PeerStart, StartAndStopAHundredTimesLeavesNothingRunning) {
  peer_test::MeetingStandin standin;
  quillmate_test::TempDir data;
  setenv("VELMARO_DATA_DIR", data.path().c_str(), 1);
  setenv("VELMARO_MEETING_URL", standin.url().c_str(), 1);
  const size_t before = running_threads();
  for (int i = 0; i < 100; ++i) {
    {
      Recorder rec;
      Shell shell(std::map<std::string, std::string>{{"VELMARO_DATA_DIR", data.path().string()}}, start_phone_link);
      // Even cycles drop the Shell straight away, wherever the link has got to. Odd cycles first
      // wait until it is connected.
      if (i % 2 == 1) {
        rec.session->listen("peer-status-changed");
        shell.app->events->attach(rec.session);
        // Attached first, so a change after the look is recorded.
        const bool connected = json::parse(shell("peer_status").value)["meeting"] == "connected";
        ASSERT_TRUE(connected || rec.wait_for_payload(R"("meeting":"connected")")) << i;
      }
    }
    ASSERT_EQ(running_threads_once(before), before) << "after cycle " << i;
  }
  const auto desktops = standin.desktops();
  // The 50 odd cycles each reached the meeting point; an even one may have been stopped before
  // that, so only a lower bound holds.
  EXPECT_GE(desktops.size(), 50u);
  // An unset value passes; only an explicit false fails.
  for (const auto& d : desktops) EXPECT_NE(d.auth_valid, std::optional<bool>(false));
  unsetenv("VELMARO_DATA_DIR");
  unsetenv("VELMARO_MEETING_URL");
}

// A page that can't take events (gone, or its script call failing).
std::shared_ptr<EventSession> unreachable_page(std::initializer_list<const char*> events) {
  // Takes the three-argument callback, whose last argument reports a failed delivery. Each event
  // the page listens for ends in that report.
  auto page = std::make_shared<EventSession>(
      [](const std::string&, const std::string&, const EventSession::Failed& failed) { failed("the page is gone"); });
  for (const char* e : events) page->listen(e);
  return page;
}

TEST(CoreEvents, AnEventAPageCannotTakeIsLoggedAndTheRestGoOn) {
  base::log::Capture capture;
  auto hub = std::make_shared<EventHub>();
  auto gone = unreachable_page({"status-changed", "library-changed"});
  Recorder rec;
  rec.session->listen("status-changed");
  rec.session->listen("library-changed");
  // A forwarder that stopped at the first failed delivery would leave the Recorder short of its
  // two events.
  hub->attach(gone);
  hub->attach(rec.session);
  {
    auto [tx, rx] = base::channel<vantry_core::CoreEvent>();
    tx.send(vantry_core::CoreEvent::status_changed({}));
    tx.send(vantry_core::CoreEvent::library_changed());
    std::thread forwarding(forward_core_events, hub, std::move(rx));
    { auto drop = std::move(tx); }
    // The only sender was dropped just above, so the join returns once the forwarder has drained
    // both events and seen the channel end. The log is complete from here on and needs no wait.
    forwarding.join();
  }
  EXPECT_EQ(rec.wait_for(2).size(), 2u);
  EXPECT_EQ(capture.messages("quillmate_lib"),
            (std::vector<std::string>{"couldn't forward a vantry event: the page is gone",
                                      "couldn't forward a vantry event: the page is gone"}));
}

TEST(PeerStart, AnEventAPageCannotTakeIsLoggedAndTheRestGoOn) {
  base::log::Capture capture;
  auto hub = std::make_shared<EventHub>();
  auto gone = unreachable_page({"peer-status-changed", "pairing-ended"});
  Recorder rec;
  rec.session->listen("peer-status-changed");
  rec.session->listen("pairing-ended");
  hub->attach(gone);
  hub->attach(rec.session);
  peer_test::MeetingStandin standin;
  quillmate_test::TempDir data;
  // Supplies only the core. The cell, the hub and the forwarding thread are the test's own, so it
  // can close and join them itself.
  Shell shell;
  auto cell = std::make_shared<PeerCell>();
  std::thread forwarding(run_peer_thread, data.path(), *shell.app->state.vantry, cell, hub, connected_link(standin));
  ASSERT_EQ(rec.wait_for(1).size(), 1u);  // the first status
  {
    // Relies on the cell being filled before the first status goes out. The handle is released at
    // the end of this block, before the cell is closed.
    auto link = cell->require();
    ASSERT_TRUE(link) << link.error().display();
    ASSERT_TRUE(link->pairing_start());
    link->pairing_cancel();
  }
  ASSERT_EQ(rec.wait_for(2).size(), 2u);
  cell->close();  // the link stops, so its events end
  forwarding.join();
  // Stopping the link may add a status of its own, so the count is read after the join, when it is
  // final, and one log line is expected for each event.
  const size_t forwarded = rec.wait_for(2).size();
  EXPECT_EQ(capture.messages("quillmate_lib"),
            std::vector<std::string>(forwarded, "couldn't forward a peer event: the page is gone"));
}

TEST(CoreEvents, ReachListeningPagesAsNamedEvents) {
  Shell shell;
  Recorder rec;
  rec.session->listen("status-changed");
  rec.session->listen("library-changed");
  shell.app->events->attach(rec.session);
  auto music = shell.tmp / "music";
  fs::create_directories(music);
  ASSERT_TRUE(shell("add_folder", {{"path", music.string()}}).ok);
  // The folder's scan may change the library before the status reaches the page.
  auto status = rec.wait_for_named("status-changed");
  ASSERT_TRUE(status);
  EXPECT_EQ(json::parse(*status).count("phase"), 1u);
}

TEST(WindowFit, MaximisesOnlyWhenALengthExceedsTheWorkArea) {
  struct Case {
    uint32_t w, h, aw, ah;
    bool maximise;
  } cases[] = {{1280, 820, 1920, 1080, false}, {1280, 820, 1280, 820, false}, {1281, 820, 1280, 1000, true},
               {1280, 821, 1400, 820, true},   {2000, 2000, 1000, 1000, true}};
  // One length over is enough, and equality still fits: 1280x820 in 1280x820 stays, 1281 against
  // 1280 maximises on width alone, and 821 against 820 on height alone.
  for (const auto& c : cases) EXPECT_EQ(window_needs_maximise(c.w, c.h, c.aw, c.ah), c.maximise) << c.w << "x" << c.h;
}

}  // namespace
}  // namespace quillmate
