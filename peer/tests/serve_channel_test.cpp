// One phone served over the fake stack: channels by label, requests read on
// "ctl" and answered there, the removed-phone cut-off, blocking bodies,
// status and library-changed pushes on a hand-driven clock.

#include "serve/serve_channel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "rtc/rtc_drive.h"
#include "rtc/rtc_task.h"
#include "serve/serve_assets.h"
#include "support/rtc_fakes.h"
#include "support/no_library.h"
#include "support/temp_dir.h"

namespace peer {
namespace {

using namespace peer::testing;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;
namespace ev = webrtc::event;
namespace vc = vantry_core;

// Stream ids the fixture pairs with the labels "ctl" and "bytes". Tests that need a stranger use
// other ids, such as 7 and 9.
constexpr uint16_t kCtl = 1, kBytes = 3;

// Answers from fields the test sets, so a test decides what the phone is told by changing them
// before it sends. Asking for a library is counted, which shows whether the work ran yet.
struct StatusProvider final : peer_test::NoLibrary {
  base::Result<vc::LibraryView> library() const override {
    ++libraries;
    return vc::LibraryView{{}, {}, {}, "2026-03-02T08:30:00.123Z"};
  }
  vc::ScanStatus status() const override { return status_now; }
  // Refuses whatever it gets, so a correction that passes the request checks comes back with a
  // "reason".
  base::Result<vc::AppliedDecision> apply_decision(const vc::Decision&, const vc::OpId&,
                                                   const vc::DecisionOrigin&) const override {
    return base::fail("no");
  }
  base::Status rescan() const override { return {}; }
  // Even "copy" has no file until a test sets `stream`; any other key leads to "not_found".
  std::optional<std::filesystem::path> stream_path(const std::string& key) const override {
    if (key == "copy") return stream;
    return std::nullopt;
  }
  // An empty list fails here, inside the blocking body, and not in the request check. Its
  // bad_request therefore arrives after the pool has run.
  base::Result<vc::CompareResult> compare(const std::vector<std::string>& keys) const override {
    if (keys.empty()) return base::fail(base::Error::bad_request("pick 1 to 4 versions"));
    return vc::CompareResult{keys[0], {}};
  }
  // Read anew on each status() call, so a push built late shows the newest values.
  vc::ScanStatus status_now;
  std::optional<std::filesystem::path> stream;  // the listening copy of "copy"
  mutable int libraries = 0;
};

// Runs nothing by itself: bodies wait in `held` until run_held(), and a rescan leaves just its
// ids, so the test has to supply that answer. The connection is kept by id because
// handle_replies() finds it that way.
struct HeldBodies final : BlockingSpawner {
  void spawn(const PhoneConnection& connection, BlockingBody body) override {
    held.push_back({connection.id, std::move(body)});
  }
  void rescan(uint64_t connection_id, uint32_t request_id) override { rescans.push_back({connection_id, request_id}); }
  std::vector<std::pair<uint64_t, BlockingBody>> held;
  std::vector<std::pair<uint64_t, uint32_t>> rescans;
};

// Drives one connection by hand. Incoming events are queued in script->outputs and
// drive_connection() works through them; whatever the server writes lands in script->written. Time
// is `now`, which moves when a test moves it. Member order matters: provider, store and pool must
// exist before `serving` is built from them, and `serving` before `state`. The store is opened
// inside `tmp`, so `tmp` comes first and is destroyed after it.
struct ServeTest : ::testing::Test {
  webrtc::Instant now = webrtc::Instant{} + 100h;
  FakeLink link;
  FakeRuntime runtime;
  FakeStacks stacks;
  std::shared_ptr<StatusProvider> provider = std::make_shared<StatusProvider>();
  HeldBodies pool;
  peer_test::TempDir tmp;
  std::shared_ptr<PeerStore> store{std::move(*PeerStore::open(tmp / "peers.sqlite3"))};
  PhoneServing serving{
      ServingParts{link, provider, store, "0123456789abcdef0123456789abcdef", "Studio", pool}};
  RtcState state{link, runtime, stacks, serving, false};
  std::shared_ptr<StackScript> script = std::make_shared<StackScript>();
  base::log::Capture log;

  // Leaves each test with a known phone, connected, with both channels open but no hello said yet.
  // The name in link.names is what makes the phone known; erasing it later has its requests
  // refused.
  void SetUp() override {
    link.names["phone-a"] = "Ada's phone";
    runtime.addresses = {ip("192.168.1.5")};
    bind_peer_sockets(state);
    state.connections.push_back(new_phone_connection(state.next_connection_id++, "phone-a", "s1",
                                                     std::make_unique<FakeStack>(script), now));
    // Far beyond the times the tests step through, so it does not come before the pushes they wait
    // for.
    conn().timeout = now + 1h;
    events({ev::Connected{}, ev::ChannelOpened{kCtl, "ctl", ""}, ev::ChannelOpened{kBytes, "bytes", ""}});
  }
  // at() throws on an empty list instead of reading past its end.
  PhoneConnection& conn() { return state.connections.at(0); }

  // Queues the whole list before driving once, so several events are handled in a single pass at
  // the same `now`.
  void events(std::vector<webrtc::RtcEvent> list) {
    for (auto& e : list) script->outputs.emplace_back(webrtc::Output{std::move(e)});
    drive_connection(state, 0, now);
  }
  // Handled before it returns, so sent() can be checked right after. The length comes from the
  // view, so bytes that are not valid UTF-8 pass through unchanged.
  void send(std::string_view text, uint16_t channel = kCtl, bool binary = false) {
    events({ev::ChannelData{channel, binary, std::vector<uint8_t>(text.begin(), text.end())}});
  }
  // What was written on "ctl" since the last call.
  std::vector<std::string> sent() {
    // Also checks that all of it was text on "ctl". A test that expects frames on "bytes" has to
    // read script->written itself.
    std::vector<std::string> out;
    for (auto& w : script->written) {
      EXPECT_EQ(w.channel, kCtl);
      EXPECT_FALSE(w.binary);
      out.push_back(std::move(w.data));
    }
    script->written.clear();
    return out;
  }
  // Takes the greeting's answer out of script->written, so the next sent() starts empty. It also
  // starts the 500 ms wait for the first status push.
  void hello() {
    send(R"({"t":"hello","v":1})");
    ASSERT_THAT(sent(), ElementsAre(StartsWith(R"({"maxFrame":16384,)")));
  }
  // A core event as the loop hands it over.
  void core_event(const vc::CoreEvent& event) {
    // The timers run after the event so that a status push already due at `now` goes out in the
    // same call.
    handle_core_event(state, event, now);
    run_timers(state, now);
    reap_connections(state, now);
  }
  void run_held() {
    // The list is taken out first because handle_replies() can start waiting bodies, which append
    // to pool.held and would invalidate this loop's iterators. One call therefore runs one round;
    // bodies started meanwhile wait for the next call.
    auto held = std::move(pool.held);
    pool.held.clear();
    std::stop_source stop;
    for (auto& [id, body] : held) {
      handle_replies(state, id, {body(stop.get_token())}, now);
      run_timers(state, now);
      reap_connections(state, now);
    }
  }
};

TEST_F(ServeTest, HelloIsAnsweredWithTheStatusAndOpensTheOtherRequests) {
  // Queued 2 and done 5, as the expected JSON below shows.
  provider->status_now = vc::ScanStatus{vc::Phase::Scanning, 2, 5, "/mix/a.wav", {}, std::nullopt};
  send(R"({"t":"ping","id":1})");
  EXPECT_THAT(sent(), ElementsAre(R"({"code":"not_allowed","id":1,"t":"error"})"));
  // A wrong version is refused without counting as a hello, so the phone may try again.
  send(R"({"t":"hello","v":2,"id":5})");
  EXPECT_THAT(sent(), ElementsAre(R"({"code":"unsupported","id":5,"t":"error"})"));
  EXPECT_FALSE(conn().said_hello);

  // The same fields in another order are accepted. The answer's keys come out sorted, which is why
  // whole strings can be compared here and below.
  send(R"({"v":1,"t":"hello","id":5})");
  EXPECT_THAT(sent(), ElementsAre("{\"maxFrame\":16384,\"status\":{\"current\":\"/mix/a.wav\",\"done\":5,\"errors\":[],"
                                  "\"lastScanAt\":null,\"phase\":\"scanning\",\"queued\":2},\"t\":\"hello\",\"v\":1,"
                                  "\"vantryId\":\"0123456789abcdef0123456789abcdef\",\"vantryName\":\"Studio\"}"));
  EXPECT_TRUE(conn().said_hello);
  // The status inside the answer counts as a push, so the next one is measured from here.
  EXPECT_EQ(conn().last_status_push, now);

  // Answers go out in the order asked.
  send(R"({"t":"ping","id":4294967295})");
  // 4294967295 is the largest unsigned 32-bit value. One more is no valid id, so the error carries
  // null, while an unknown type with a good id keeps that id.
  send(R"({"t":"ping","id":4294967296})");
  send(R"({"t":"nope","id":3})");
  EXPECT_THAT(sent(), ElementsAre(R"({"id":4294967295,"t":"pong"})", R"({"code":"bad_request","id":null,"t":"error"})",
                                  R"({"code":"unsupported","id":3,"t":"error"})"));
}

TEST_F(ServeTest, OnlyTextOnCtlIsRead) {
  // Three messages that must be ignored: text on the wrong channel, binary on "ctl", and text on a
  // channel that was never opened. A hello is used because reading it would also set said_hello.
  send(R"({"t":"hello","v":1})", kBytes);
  send(R"({"t":"hello","v":1})", kCtl, true);
  send(R"({"t":"hello","v":1})", 9);
  EXPECT_THAT(sent(), IsEmpty());
  EXPECT_FALSE(conn().said_hello);

  // A message on a channel before "ctl" was opened gets nothing either.
  conn().ctl_channel.reset();
  // With the channel forgotten, id 1 alone is not enough to be read.
  send(R"({"t":"hello","v":1})", kCtl);
  EXPECT_THAT(sent(), IsEmpty());
}

TEST_F(ServeTest, ClosingCtlOrBytesEndsTheConnectionAndAThirdChannelDoesNot) {
  // Opens and closes within one drive, and the connection carries on.
  events({ev::ChannelOpened{7, "other", ""}, ev::ChannelClosed{7}});
  EXPECT_FALSE(conn().closing);
  events({ev::ChannelClosed{kBytes}});
  EXPECT_TRUE(conn().closing);
  EXPECT_EQ(conn().end_reason, end_reason::kPhoneClosed);
}

TEST_F(ServeTest, ARemovedPhoneIsRefusedAndCutOffASecondAfterItsFirstRequest) {
  hello();
  // The hello already said does not help: the name is looked up again when a request comes.
  link.names.erase("phone-a");
  send(R"({"t":"ping","id":8})");
  const auto first = now;
  now += 600ms;
  // A second request must not move the deadline. Were it counted from here, the cut-off would come
  // at 1.6 s and not at 1 s.
  send(R"({"t":"hello","v":1})");
  EXPECT_THAT(sent(), ElementsAre(R"({"code":"not_allowed","id":8,"t":"error"})",
                                  R"({"code":"not_allowed","id":null,"t":"error"})"));
  EXPECT_EQ(conn().close_deadline, first + 1s);

  // One millisecond early nothing happens; at exactly one second the connection ends.
  now = first + 999ms;
  run_timers(state, now);
  EXPECT_FALSE(conn().closing);
  now = first + 1s;
  run_timers(state, now);
  EXPECT_EQ(conn().end_reason, end_reason::kRefusedRemoved);
}

TEST_F(ServeTest, ExpensiveRequestsRunOnThePoolAndTheirAnswersFollowWhenTheyFinish) {
  hello();
  send(R"({"t":"library.get","id":1})");
  // An empty key list has the right form, so it goes to the pool and is refused there. The list
  // with a 5 in it is malformed and is answered at once, which is why id 3 overtakes ids 1 and 2.
  send(R"({"t":"compare.get","id":2,"keys":[]})");
  send(R"({"t":"compare.get","id":3,"keys":["a",5]})");
  send(R"({"t":"index.get","id":4,"key":"nope"})");
  send(R"({"t":"ping","id":5})");
  // The checks answer at once; the pool has not run anything yet.
  EXPECT_THAT(sent(), ElementsAre(R"({"code":"bad_request","id":3,"t":"error"})", R"({"id":5,"t":"pong"})"));
  ASSERT_EQ(pool.held.size(), 3u);
  EXPECT_EQ(pool.held[0].first, conn().id);
  // The library request is held, so the provider has not been asked yet.
  EXPECT_EQ(provider->libraries, 0);

  run_held();
  EXPECT_THAT(sent(), ElementsAre(StartsWith(R"({"id":1,"library":{"review":[],)"),
                                  R"({"code":"bad_request","id":2,"t":"error"})",
                                  R"({"code":"not_found","id":4,"t":"error"})"));
}

TEST_F(ServeTest, ACorrectionIsCheckedAtOnceAndAppliedOnThePool) {
  hello();
  // Here opId is a number instead of a string; the next request has no decision. Both fail before
  // anything reaches the pool.
  send(R"({"t":"correct","id":6,"opId":17,"decision":{"kind":"split","assetKey":"k"}})");
  send(R"({"t":"correct","id":7,"opId":"op-1"})");
  EXPECT_THAT(sent(), ElementsAre(R"({"code":"bad_request","id":6,"t":"error"})",
                                  R"({"code":"bad_request","id":7,"t":"error"})"));
  EXPECT_TRUE(pool.held.empty());
  send(R"({"t":"correct","id":8,"opId":"op-1","decision":{"kind":"split","assetKey":"k"}})");
  ASSERT_EQ(pool.held.size(), 1u);
  run_held();
  // The provider refuses every decision.
  EXPECT_THAT(sent(), ElementsAre(StartsWith(R"({"id":8,"opId":"op-1","reason":)")));
}

TEST_F(ServeTest, AFloodOfExpensiveRequestsWaitsItsTurnAndEveryOneIsAnswered) {
  hello();
  for (int i = 0; i < 20; ++i) send(fmt::format(R"({{"t":"library.get","id":{}}})", i));
  EXPECT_EQ(pool.held.size(), kBlockingPerConnection);
  std::vector<std::string> answered;
  // Three run at once, so 20 requests take seven rounds: six of three and one of two. Each answer
  // frees a place for the next waiting request, which keeps the order.
  while (!pool.held.empty()) {
    run_held();
    for (auto& text : sent()) answered.push_back(text);
  }
  ASSERT_EQ(answered.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_THAT(answered[i], StartsWith(fmt::format(R"({{"id":{},"library")", i)));
}

TEST_F(ServeTest, APhoneThatAsksFasterThanItReadsIsCutOffWithItsQueuesBounded) {
  hello();
  // The phone stops reading: every write is refused from now on.
  script->write_results.assign(100000, {webrtc::WriteOutcome::NotNow, {}});
  // The first kBlockingPerConnection requests start and leave the queue, so kMaxBacklog / 2 stay
  // waiting. The pings then add as many unread replies, and the sum is exactly kMaxBacklog. Bodies
  // already started are not part of it.
  for (size_t i = 0; i < kMaxBacklog / 2 + kBlockingPerConnection; ++i)
    send(fmt::format(R"({{"t":"library.get","id":{}}})", i));
  for (size_t i = 0; i < kMaxBacklog / 2; ++i) send(fmt::format(R"({{"t":"ping","id":{}}})", i));
  // Exactly at the bound: still served.
  EXPECT_EQ(conn().replies.size() + conn().blocking_waiting.size(), kMaxBacklog);
  EXPECT_FALSE(conn().closing);
  // One reply more passes the bound, hence the "+ 1" on the replies in the log line.
  send(R"({"t":"ping","id":1})");
  EXPECT_EQ(conn().end_reason, kBacklogEndReason);
  EXPECT_THAT(log.messages("peer::serve"),
              ElementsAre(fmt::format("{} replies and {} requests waiting: the phone asks faster than it reads",
                                      kMaxBacklog / 2 + 1, kMaxBacklog / 2)));
  // A closing connection reads nothing more.
  const size_t queued = conn().replies.size();
  send(R"({"t":"ping","id":2})");
  EXPECT_EQ(conn().replies.size(), queued);
}

// Pushes are not the phone's asking: one that asked nothing and stopped
// reading is never cut off for them, and what waits for it stays one status
// (the newest) and one "library.changed".
TEST_F(ServeTest, APhoneThatAskedNothingIsNeverCutOffByPushesThatWaitForIt) {
  hello();
  script->write_results.assign(100000, {webrtc::WriteOutcome::NotNow, {}});
  // A step of 600 ms is longer than the 500 ms between pushes, so a new status falls due in every
  // round. All 5000 rounds take 50 minutes, less than the hour given in SetUp.
  for (uint32_t i = 1; i <= 5000; ++i) {
    core_event(vc::CoreEvent::library_changed());
    provider->status_now.done = i;
    core_event(vc::CoreEvent::status_changed({}));
    now += 600ms;
    run_timers(state, now);
  }
  EXPECT_FALSE(conn().closing);
  // Two, not 10000: a newer push does not pile up behind one of its kind that still waits.
  EXPECT_EQ(conn().replies.size(), 2u);
  EXPECT_THAT(log.messages("peer::serve"), IsEmpty());

  // Once it reads again: one of each, the status the newest.
  script->write_results.clear();
  // With no scripted results left, writes succeed again and the queue empties.
  run_timers(state, now);
  EXPECT_THAT(sent(), ElementsAre(R"({"t":"library.changed"})", StartsWith(R"({"status":{"current":null,"done":5000,)")));

  // Its requests still count, the pushes waiting beside them do not.
  script->write_results.assign(100000, {webrtc::WriteOutcome::NotNow, {}});
  core_event(vc::CoreEvent::library_changed());
  for (size_t i = 0; i < kMaxBacklog; ++i) send(fmt::format(R"({{"t":"ping","id":{}}})", i));
  // The extra one is the waiting "library.changed". The pings alone stand exactly at the bound, so
  // the next ping is the one that ends the connection.
  EXPECT_EQ(conn().replies.size(), kMaxBacklog + 1);
  EXPECT_FALSE(conn().closing);
  send(R"({"t":"ping","id":1})");
  EXPECT_EQ(conn().end_reason, kBacklogEndReason);
}

TEST_F(ServeTest, ARescanIsAskedForThroughTheGate) {
  hello();
  for (uint32_t id = 9; id < 13; ++id) send(fmt::format(R"({{"t":"rescan","id":{}}})", id));
  EXPECT_THAT(sent(), IsEmpty());
  // Rescans go through rescan() and not spawn(), yet they fill the same places: ids 9 to 11 start
  // and 12 waits until 9 is answered.
  EXPECT_TRUE(pool.held.empty());
  EXPECT_EQ(pool.rescans, (std::vector<std::pair<uint64_t, uint32_t>>{{conn().id, 9}, {conn().id, 10}, {conn().id, 11}}));
  // Its answer comes back as any other and lets the next one go.
  handle_replies(state, conn().id, {R"({"id":9,"newVersions":0,"t":"rescan"})"}, now);
  EXPECT_THAT(sent(), ElementsAre(R"({"id":9,"newVersions":0,"t":"rescan"})"));
  EXPECT_EQ(pool.rescans.size(), 4u);
}

TEST_F(ServeTest, ARefusedWriteKeepsTheReplyAndAFailedOneEndsTheConnection) {
  hello();
  // Each write attempt uses up one result. Both refusals are spent during the send, so the later
  // run_timers() gets the reply through.
  script->write_results = {{webrtc::WriteOutcome::NotNow, {}}, {webrtc::WriteOutcome::NotNow, {}}};
  send(R"({"t":"ping","id":1})");
  EXPECT_THAT(sent(), IsEmpty());
  ASSERT_EQ(conn().replies.size(), 1u);
  EXPECT_TRUE(serving.busy(conn()));
  run_timers(state, now);  // a busy connection is driven again
  EXPECT_THAT(sent(), ElementsAre(R"({"id":1,"t":"pong"})"));

  // Unlike NotNow, a failure is final: the stack's text goes to the log and the connection ends.
  script->write_results = {{webrtc::WriteOutcome::Failed, "the connection has ended"}};
  send(R"({"t":"ping","id":2})");
  EXPECT_EQ(conn().end_reason, end_reason::kWriteFailed);
  EXPECT_THAT(log.messages("peer::serve"), ElementsAre("ctl write failed: the connection has ended"));
}

TEST_F(ServeTest, AGetIsAnsweredOnCtlWithItsFramesOnBytesAndACancelStopsIt) {
  provider->stream = tmp / "copy.m4a";
  peer_test::write_file(*provider->stream, std::string(40000, 'x'));
  hello();
  send(R"({"t":"get","id":1,"key":"nope","start":0})");
  // Without an "end" the read runs to the end of the file: 40000 - 39000 = 1000 bytes.
  send(R"({"t":"get","id":2,"key":"copy","start":39000})");
  std::vector<std::string> on_ctl;
  size_t frame_bytes = 0;
  // Sorted by channel here, since sent() would fail on the frames.
  for (auto& w : script->written) {
    if (w.channel == kBytes) frame_bytes += w.data.size();
    else on_ctl.push_back(w.data);
  }
  script->written.clear();
  EXPECT_THAT(on_ctl, ElementsAre(R"({"code":"not_found","id":1,"t":"error"})",
                                  R"({"end":40000,"id":2,"size":40000,"start":39000,"t":"head"})",
                                  R"({"id":2,"t":"done"})"));
  // The 1000 bytes of the file and 8 more that come with the frame.
  EXPECT_EQ(frame_bytes, 1000u + 8);

  // Waiting for the stack to send the last frame, the connection stays busy
  // until a cancel takes the read's "done" away.
  script->buffered[kBytes] = 1;
  // As long as the stack reports bytes buffered on "bytes", "done" is held back, although the ten
  // bytes were already handed over.
  send(R"({"t":"get","id":3,"key":"copy","start":0,"end":10})");
  script->written.clear();
  EXPECT_TRUE(serving.busy(conn()));
  send(R"({"t":"cancel","id":3})");
  EXPECT_FALSE(serving.busy(conn()));
  script->buffered[kBytes] = 0;
  // The buffer is empty now, but the cancelled read must not send its "done", and the cancel
  // itself gets no answer.
  run_timers(state, now);
  EXPECT_THAT(sent(), IsEmpty());
}

TEST_F(ServeTest, StatusPushesComeAtMostEvery500msAndTheLastOfABurstArrives) {
  hello();
  const auto t = now;
  // Core status events every 100 ms for a second.
  std::vector<std::pair<int64_t, std::string>> pushes;
  for (int ms = 100; ms <= 1000; ms += 100) {
    now = t + std::chrono::milliseconds(ms);
    // The count equals the time, so the text of a push tells which event it shows.
    provider->status_now.done = static_cast<uint32_t>(ms);
    core_event(vc::CoreEvent::status_changed({}));
    for (auto& text : sent()) pushes.push_back({ms, text});
  }
  // Nothing more comes in; the loop wakes at the due push.
  now = next_deadline(state, now);
  // The push at 1000 ms already carried the last event, so this wake-up must not add a third.
  run_timers(state, now);
  const auto last_ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - t).count();
  for (auto& text : sent()) pushes.push_back({last_ms, text});

  // The hello at 0 ms counts as a push. Events from 100 to 400 ms wait, 500 goes out, 600 to 900
  // wait, and 1000 goes out.
  ASSERT_EQ(pushes.size(), 2u);
  EXPECT_EQ(pushes[0].first, 500);
  EXPECT_THAT(pushes[0].second, StartsWith(R"({"status":{"current":null,"done":500,)"));
  EXPECT_EQ(pushes[1].first, 1000);
  EXPECT_THAT(pushes[1].second, StartsWith(R"({"status":{"current":null,"done":1000,)"));
  // `,"t":"status"}` is 14 characters long; "t" sorts after "status" and so closes the message.
  EXPECT_EQ(pushes[1].second.substr(pushes[1].second.size() - 14), R"(,"t":"status"})");
}

TEST_F(ServeTest, LibraryChangesReachOnlyAPhoneThatSaidHello) {
  core_event(vc::CoreEvent::library_changed());
  core_event(vc::CoreEvent::status_changed({}));
  run_timers(state, now + 1s);
  EXPECT_THAT(sent(), IsEmpty());
  // hello() expects a single message, so this also shows that the earlier events were not saved up
  // for the phone.
  hello();
  core_event(vc::CoreEvent::library_changed());
  core_event(vc::CoreEvent::library_changed());
  // Two changes give two pushes because the first was written at once; they merge when one is
  // still waiting.
  EXPECT_THAT(sent(), ElementsAre(R"({"t":"library.changed"})", R"({"t":"library.changed"})"));
}

TEST_F(ServeTest, DeepOrHugeJunkIsRefusedAndServingGoesOn) {
  hello();
  // Nesting this deep must be refused without exhausting the stack. No id can be read from it, so
  // the error carries null.
  send(std::string(100000, '[') + std::string(100000, ']'));
  // The bad bytes sit in a field that ping does not use, so the request is still answered.
  send(std::string("{\"t\":\"ping\",\"id\":1,\"x\":\"") + std::string(200000, '\xFF') + "\"}");
  // Begins a two-byte UTF-8 character and breaks it off; it is not JSON either.
  send("\xC3(");
  send(R"({"t":"ping","id":2})");
  EXPECT_THAT(sent(), ElementsAre(R"({"code":"bad_request","id":null,"t":"error"})", R"({"id":1,"t":"pong"})",
                                  R"({"code":"bad_request","id":null,"t":"error"})", R"({"id":2,"t":"pong"})"));
  // Junk is answered to the phone but leaves no line in the log.
  EXPECT_THAT(log.messages("peer::serve"), IsEmpty());
}

}  // namespace
}  // namespace peer
