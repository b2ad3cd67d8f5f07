// Phones served by the real phone link over loopback UDP: the phone is made
// of our own stack's parts (controlling ICE written out here, DTLS and SCTP
// in the client role), its offer handed to the phone link, the answer read
// back from the meeting point stand-in. One run serves a real core with
// exports made by FFmpeg; another a large library that is over the size the
// phone advertises, a slow library build, junk and a removed phone.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include <base/log.h>
#include <webrtc/rtc.h>
#include <webrtc/stun.h>
#include <webrtc/transport.h>

#include "rtc/dtls_crypto.h"
#include "peer/crypto.h"
#include "link/runtime.h"
#include "serve/serve_records.h"
#include "support/meeting_standin.h"
#include "support/no_library.h"
#include "support/peer_fixture.h"
#include "support/temp_dir.h"
#include "webrtc_testing/far_end.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::StartsWith;
using peer_test::TempDir;
namespace vc = vantry_core;
using Clock = std::chrono::steady_clock;

// Steady time, so a change of the wall clock during a run can't disturb the transport's timers or
// the test's deadlines.
webrtc::Instant instant() { return Clock::now(); }

// A phone on a real UDP socket on 127.0.0.1.
class LoopbackPhone {
 public:
  // The port is left at zero so the kernel picks a free one, and getsockname reads it back. That
  // has to happen before offer(), which writes the port into its candidate line. The socket is
  // non-blocking because step() drains it until recv has nothing left.
  LoopbackPhone() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    address_ = *webrtc::SocketAddress::parse(fmt::format("127.0.0.1:{}", ntohs(a.sin_port)));
  }
  ~LoopbackPhone() { close(fd_); }

  std::string offer() const {
    return "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n"
           "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n"
           "a=ice-ufrag:" + ufrag_ + "\r\na=ice-pwd:" + pwd_ + "\r\na=fingerprint:sha-256 " + certificate_.fingerprint +
           "\r\na=setup:actpass\r\na=mid:0\r\na=sctp-port:5000\r\na=max-message-size:262144\r\n"
           "a=candidate:1 1 udp 2122260223 127.0.0.1 " + std::to_string(address_.port) + " typ host\r\n";
  }

  // Must run before step(), which sends its checks to desk_ and signs them with the password taken
  // here. If several candidates share the phone's own IP, the last one wins.
  void take_answer(const std::string& sdp) {
    auto answer = webrtc::sdp::parse_offer(sdp);
    ASSERT_TRUE(answer) << answer.error().display();
    for (const auto& c : answer->candidates)
      if (c.address.ip == address_.ip) desk_ = c.address;
    ASSERT_TRUE(desk_) << sdp;
    desk_ufrag_ = answer->ice_ufrag;
    desk_pwd_ = answer->ice_pwd;
    webrtc::TransportConfig tc;
    tc.certificate = certificate_;
    tc.remote_fingerprints = answer->fingerprints;
    tc.role = webrtc::DtlsRole::Client;
    // The most the phone may send in one message; the limit below is the most it accepts.
    tc.remote_max_message_size = 262144;
    // What a browser takes whatever it advertises.
    tc.local_max_message_size = 5243500;
    // 1 << 20 is 1,048,576 bytes, room enough for the largest request a test writes, which is
    // 200,000 bytes.
    tc.send_buffer_limit = 1 << 20;
    transport_ = std::move(*webrtc::Transport::create(std::move(tc), instant()));
  }

  // Moves datagrams both ways for up to `slice`.
  void step(std::chrono::milliseconds slice = 5ms) {
    // One reading of the clock serves the whole step, so the check timer and the transport's
    // timeout are judged at the same moment.
    const auto now = instant();
    // Until a check has been answered, a new one goes out every 50 ms. next_check_ starts at the
    // clock's epoch, so the first check leaves in the first step.
    if (!ice_ok_ && now >= next_check_) {
      // Changing one byte gives each check its own transaction id. handle() accepts only the
      // newest, so a late reply to an earlier check is ignored.
      check_id_[0]++;
      // ICE puts the receiver's name fragment first and the sender's second, and signs with the
      // receiver's password. As the controlling side, the phone nominates the pair with each check
      // instead of in a second round.
      send(webrtc::stun::Writer(webrtc::stun::Class::Request, webrtc::stun::kBinding, check_id_)
               .username(desk_ufrag_ + ":" + ufrag_)
               .priority(1845501695)
               .ice_controlling(99)
               .use_candidate()
               .finish(desk_pwd_, true));
      next_check_ = now + 50ms;
    }
    // Nothing of DTLS is sent before ICE has succeeded. Timeouts run first because they can queue
    // datagrams, which the next loop then sends; events are collected last.
    if (transport_ && ice_ok_) {
      if (auto due = transport_->poll_timeout(); due && *due <= now) transport_->handle_timeout(now);
      while (auto b = transport_->poll_transmit()) send(*b);
      while (auto e = transport_->poll_event()) events.push_back(std::move(*e));
    }
    // Waits for input for at most the slice. Whatever the transport wants to send in response to a
    // datagram read below leaves at the start of the next step.
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(slice.count())) <= 0) return;
    // Larger than a usual 1500-byte packet. Long messages arrive spread over many datagrams, so
    // the buffer doesn't limit their size.
    uint8_t buffer[2048];
    for (;;) {
      const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
      // On a non-blocking socket recv returns -1 once the queue is empty, which is the normal way
      // out.
      if (n <= 0) break;
      handle({buffer, static_cast<size_t>(n)});
    }
  }

  // Drives the link while waiting: the condition is tested before each step and once more after
  // the deadline, since the last step may just have met it. Nothing moves on the phone's side
  // unless this or step() runs.
  template <class F>
  bool run_until(F done, std::chrono::seconds limit = 20s) {
    for (const auto end = Clock::now() + limit; Clock::now() < end; step())
      if (done()) return true;
    return done();
  }

  bool connected() const {
    // The Connected event stays in the list, because next_text() removes only messages, so this
    // remains true once it has been true.
    return std::any_of(events.begin(), events.end(),
                       [](const webrtc::Event& e) { return std::holds_alternative<webrtc::Connected>(e); });
  }

  uint16_t open(const std::string& label) {
    auto id = webrtc_testing::open_channel(*transport_, label);
    // EXPECT rather than ASSERT, because GoogleTest's ASSERT macros can only be used in functions
    // returning void.
    EXPECT_TRUE(id) << id.error().display();
    return *id;
  }
  void write(uint16_t channel, const std::string& text) {
    auto written = transport_->write(channel, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), false);
    ASSERT_TRUE(written) << written.error().display();
    // Anything but Accepted fails the test; there is no retry for a full send buffer.
    ASSERT_EQ(*written, webrtc::Write::Accepted);
  }
  // The next text message on `channel`, waiting up to `limit`.
  std::optional<std::string> next_text(uint16_t channel, std::chrono::seconds limit = 20s) {
    // Stays empty when the time runs out, which is how the caller learns of it; run_until()'s own
    // result isn't needed.
    std::optional<std::string> out;
    run_until(
        [&] {
          // Searches from the oldest event, so a message that arrived during an earlier wait is
          // found too, and messages on a channel come out in order of arrival. Events of other
          // channels stay where they are.
          for (auto it = events.begin(); it != events.end(); ++it) {
            auto* m = std::get_if<webrtc::Message>(&*it);
            if (m && m->id == channel && !m->binary) {
              out = std::string(m->data.begin(), m->data.end());
              // The erase invalidates the iterator, so the loop has to be left at once.
              events.erase(it);
              return true;
            }
          }
          return false;
        },
        limit);
    return out;
  }

  std::vector<webrtc::Event> events;

 private:
  void send(const std::vector<uint8_t>& bytes) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Each datagram goes to the one address chosen in take_answer(). A failed send is ignored like
    // a lost packet: checks are repeated by step(), and DTLS and SCTP retransmit on their own.
    to.sin_port = htons(desk_->port);
    (void)sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  void handle(std::span<const uint8_t> d) {
    // DTLS and STUN share the socket, so each datagram is sorted by its content first. One that is
    // neither fails to decode below and is dropped.
    if (webrtc::classify(d) == webrtc::DatagramKind::Dtls) {
      if (transport_) transport_->handle_datagram(d, instant());
      return;
    }
    auto m = webrtc::stun::decode(d);
    if (!m) return;
    // The desktop's own connectivity check, signed with the phone's password. The reply has to
    // repeat its transaction id and use the same password, or the desktop can't match it.
    if (m->cls == webrtc::stun::Class::Request && webrtc::stun::check_integrity(d, *m, pwd_)) {
      send(webrtc::stun::Writer(webrtc::stun::Class::Success, webrtc::stun::kBinding, m->transaction_id)
               .xor_mapped_address(*desk_)
               .finish(pwd_, true));
    } else if (m->cls == webrtc::stun::Class::Success && m->transaction_id == check_id_ &&
               webrtc::stun::check_integrity(d, *m, desk_pwd_)) {
      // From here on step() stops sending checks and starts to run the transport.
      ice_ok_ = true;
    }
  }

  int fd_ = -1;
  webrtc::SocketAddress address_;
  // ICE asks for at least 4 characters here and at least 22 in the password; these have 4 and 26.
  std::string ufrag_ = "phon";
  std::string pwd_ = "phonepasswordphonepassword";
  // The same certificate supplies the fingerprint in the offer and the DTLS identity in the
  // transport, which must agree for the handshake to be accepted.
  webrtc::Certificate certificate_ = *webrtc::make_certificate(std::chrono::system_clock::now());
  std::unique_ptr<webrtc::Transport> transport_;
  std::optional<webrtc::SocketAddress> desk_;
  std::string desk_ufrag_, desk_pwd_;
  webrtc::stun::TransactionId check_id_{};
  Clock::time_point next_check_{};
  bool ice_ok_ = false;
};

// The phone link started for real, with one paired phone and a meeting
// point stand-in that carries its answer.
struct ServedPhone : ::testing::Test {
  TempDir tmp;
  peer_test::MeetingStandin standin;
  peer_test::TestPhone phone;
  peer::PhoneRecord record;
  std::shared_ptr<peer::PeerStore> store;
  std::optional<peer::Peer> started;
  std::optional<peer::Identity> desktop;
  LoopbackPhone link;
  // Captures from before start(), so that a test can later look for lines the link has logged.
  base::log::Capture log;
  uint16_t ctl = 0, bytes = 0;

  void start(std::shared_ptr<peer::LibraryProvider> provider) {
    standin.set_default_script({peer_test::standin::Challenge{}, peer_test::standin::Auth{},
                                peer_test::standin::Ready{json::array()}});
    peer::PeerConfig config;
    config.identity_store = peer::IdentityStore::file(tmp / "identity.key");
    config.data_dir = tmp.path();
    config.meeting_url = standin.url();
    config.app_url = "https://app.example.test/";
    config.vantry_name = "Studio";
    config.bind_loopback = true;
    record = peer_test::paired_record(phone);
    // The pairing is written straight into the database file, so the link finds a phone it already
    // knows when the store is opened below.
    ASSERT_TRUE(peer_test::store_paired_phone(tmp / "peers.sqlite3", record));
    // Made here, the desktop loads the same identity from its file.
    auto identity = peer::load_identity(config.identity_store);
    ASSERT_TRUE(identity) << identity.error().display();
    desktop = std::move(*identity);
    peer::RuntimeSeams seams;
    // No interface addresses are reported, so the network of the machine running the tests plays
    // no part.
    seams.interfaces = [] {
      return base::Result<std::vector<boost::asio::ip::address>>(std::vector<boost::asio::ip::address>{});
    };
    // Started as start_peer_thread does, keeping the store to write to it
    // behind the link's back.
    peer::install_crypto_provider();
    auto opened = peer::PeerStore::open(tmp / "peers.sqlite3");
    ASSERT_TRUE(opened) << opened.error().display();
    store = std::move(*opened);
    // The store is shared with the runtime, so a removal made by the test is seen by the running
    // link. The identity is not moved from, because connect() still needs its key and id.
    auto runtime = std::make_shared<peer::PeerRuntime>(config, *desktop, std::move(provider), store, std::move(seams));
    ASSERT_TRUE(runtime->start());
    started = peer::Peer(std::move(runtime));
    // connect() pushes its offer over this connection, so the connection has to stand before
    // start() returns.
    ASSERT_TRUE(peer_test::meeting_connected(*started));
  }

  // Offer, answer through the stand-in, ICE, DTLS, SCTP, then "ctl" and "bytes".
  void connect() {
    const auto desktop_key = *peer::parse_phone_public_key(desktop->public_key);
    const std::string vantry_id = desktop->vantry_id;
    // The offer reaches the desktop as a phone's signal, relayed by the stand-in.
    const json offer = {{"t", "offer"}, {"sid", "s1"}, {"sdp", link.offer()},
                        {"ts", std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch()).count()}};
    // A fixed value is enough because connect() pushes a single signal, so it isn't repeated
    // within a test.
    std::array<uint8_t, 12> iv{};
    iv[0] = 1;
    ASSERT_TRUE(standin.push(phone.relayed_signal(record.k, vantry_id, offer.dump(), iv)));
    std::optional<std::string> answer;
    ASSERT_TRUE(standin.wait_for([&](const std::vector<peer_test::DesktopRecord>& desktops) {
      // Looks only at the newest desktop connection. The whole list is searched on each call, and
      // signals that don't open with the phone's key or aren't answers are passed over.
      for (const auto& m : desktops.back().messages()) {
        if (m.value("t", "") != "send" || m.value("kind", "") != "signal") continue;
        auto text = peer::open_signal(record.k, desktop_key, vantry_id, phone.device_id(), m["body"].get<std::string>());
        if (!text) continue;
        auto signal = json::parse(*text);
        if (signal["t"] == "answer") answer = signal["sdp"];
      }
      return answer.has_value();
    }));
    link.take_answer(*answer);
    // Channels can only be opened once ICE, DTLS and SCTP are all up, which the Connected event
    // stands for.
    ASSERT_TRUE(link.run_until([&] { return link.connected(); })) << "no connection";
    ctl = link.open("ctl");
    bytes = link.open("bytes");
  }

  // Replies are matched by order, not by id: the next text on the channel counts as the answer.
  // With an earlier request still open, its reply may be the one returned. A timeout gives "(no
  // reply)", so the comparison fails with a readable text.
  std::string ask(const std::string& request) {
    link.write(ctl, request);
    return link.next_text(ctl).value_or("(no reply)");
  }
  // Only the start is compared, because the status that follows depends on the core in use.
  void say_hello() { ASSERT_THAT(ask(R"({"t":"hello","v":1})"), StartsWith(R"({"maxFrame":16384,"status":{)")); }

  void TearDown() override { started.reset(); }
};

// Needs ffmpeg on the PATH; a nonzero exit gives false. The frequency also seeds the noise, so two
// exports at 440 carry the same sound and differ only in length, as two versions of a song would.
// The path stands in single quotes, so it may contain spaces but no single quote.
bool make_export(const std::filesystem::path& path, int frequency, double seconds) {
  const std::string command = fmt::format(
      "ffmpeg -nostdin -v error -y -f lavfi -i \"sine=frequency={}:duration={}\" -f lavfi -i "
      "\"anoisesrc=duration={}:amplitude=0.05:seed={}\" -filter_complex amix=inputs=2 -ar 44100 -ac 2 '{}'",
      frequency, seconds, seconds, frequency, path.string());
  return std::system(command.c_str()) == 0;
}

TEST_F(ServedPhone, ARealLibraryComparisonAndIndexReachThePhoneInTheirPhoneForm) {
  const auto exports = tmp / "exports";
  std::filesystem::create_directories(exports);
  ASSERT_TRUE(make_export(exports / "Song v1.wav", 440, 24));
  ASSERT_TRUE(make_export(exports / "Song v2.wav", 440, 25));
  auto core = vc::Vantry::open({tmp / "data", tmp / "cache", std::nullopt});
  ASSERT_TRUE(core) << core.error().display();
  ASSERT_TRUE(core->add_folder(exports, {}));
  // Until both exports are ready versions.
  std::vector<std::string> keys;
  // Polls every 200 ms for at most 90 s. The list is rebuilt in each round, since otherwise one
  // ready version seen twice would count as two.
  for (const auto end = Clock::now() + 90s; Clock::now() < end && keys.size() < 2; std::this_thread::sleep_for(200ms)) {
    keys.clear();
    auto lib = core->library();
    if (!lib) continue;
    for (const auto& song : lib->songs)
      for (const auto& v : song.versions)
        if (v.ready) keys.push_back(v.asset_key);
  }
  ASSERT_EQ(keys.size(), 2u) << "the exports were not processed in time";
  while (core->status().phase != vc::Phase::Idle) std::this_thread::sleep_for(100ms);

  start(peer::core_library_provider(*core));
  connect();
  say_hello();
  EXPECT_EQ(ask(R"({"t":"ping","id":1})"), R"({"id":1,"t":"pong"})");

  // Read after the core has gone idle. If it were still working, this copy and the one the link
  // sends could differ.
  const auto library = core->library();
  ASSERT_TRUE(library);
  json expected = json::object();
  expected["id"] = 2;
  expected["library"] = peer::to_json_value(*library);
  expected["t"] = "library";
  // write_message sorts the members, so the order in which expected was filled doesn't matter and
  // the whole text can be compared.
  EXPECT_EQ(ask(R"({"t":"library.get","id":2})"), peer::write_message(expected));

  const auto compared = ask(json{{"t", "compare.get"}, {"id", 3}, {"keys", keys}}.dump());
  const auto compare = json::parse(compared);
  EXPECT_EQ(compare["t"], "compare") << compared;
  // The first key asked for becomes the reference the others are aligned to.
  EXPECT_EQ(compare["compare"]["refKey"], keys[0]);
  EXPECT_EQ(compare["compare"]["versions"].size(), 2u);

  const auto indexed = ask(json{{"t", "index.get"}, {"id", 4}, {"key", keys[1]}}.dump());
  const auto index = json::parse(indexed);
  EXPECT_EQ(index["t"], "index") << indexed;
  EXPECT_EQ(index["key"], keys[1]);
  // Sorted members put duration first in the index. The numbers after it depend on the encoder, so
  // they aren't compared.
  EXPECT_THAT(indexed, ::testing::HasSubstr(R"("index":{"duration":)"));
  // A key that reads like a path gets the ordinary not_found reply.
  EXPECT_EQ(ask(R"({"t":"index.get","id":5,"key":"../x"})"), R"({"code":"not_found","id":5,"t":"error"})");
}

// A library of `versions` versions, built slowly.
struct SlowLargeLibrary {
  base::Result<vc::LibraryView> library() const {
    // Blocks the calling thread, so a link that built the library on the thread that serves
    // requests could not answer a ping meanwhile.
    std::this_thread::sleep_for(build_time);
    vc::LibraryView lib;
    lib.updated_at = "2026-03-02T08:30:00.123Z";
    // Whole songs of four: 2000 versions give 500 songs, and a count not divisible by four would
    // lose its remainder.
    for (int s = 0; s < versions / 4; ++s) {
      vc::Song song{fmt::format("song-{}", s), fmt::format("Song {}", s), vc::NameSource::Auto, {}, std::nullopt, false};
      for (int v = 0; v < 4; ++v) {
        vc::SongVersion version;
        // The running number keeps keys unique: song 1, version index 2 gives 1 * 4 + 2 = 6,
        // written as 32 hex digits ending in 6, then -1002.
        version.asset_key = fmt::format("{:032x}-{}", s * 4 + v, 1000 + v);
        version.label = fmt::format("v{}", v + 1);
        version.files = {fmt::format("/home/user/Music/Bounces/Song {} v{}.wav", s, v + 1)};
        version.confidence = 0.85f;
        version.duration_s = 183.5f;
        song.versions.push_back(std::move(version));
      }
      lib.songs.push_back(std::move(song));
    }
    return lib;
  }
  // To pass 262,144 bytes each version must add about 131 on average, which its key and file path
  // largely supply. A smaller count may no longer make the reply oversized.
  int versions = 2000;
  std::chrono::milliseconds build_time = 1500ms;
};

// Replaces only library(); the base class answers the rest of the interface.
struct LibraryOverride final : peer_test::NoLibrary {
  explicit LibraryOverride(std::shared_ptr<SlowLargeLibrary> l) : l(std::move(l)) {}
  base::Result<vc::LibraryView> library() const override { return l->library(); }
  std::shared_ptr<SlowLargeLibrary> l;
};

TEST_F(ServedPhone, ALargeSlowLibraryJunkAndARemovedPhone) {
  start(std::make_shared<LibraryOverride>(std::make_shared<SlowLargeLibrary>()));
  connect();
  say_hello();

  // Pings are answered while the library is being built.
  link.write(ctl, R"({"t":"library.get","id":1})");
  // The library request is still open, so the first text to come back has to be the pong. The
  // library reply is picked up after it.
  EXPECT_EQ(ask(R"({"t":"ping","id":2})"), R"({"id":2,"t":"pong"})");
  const auto library = link.next_text(ctl).value_or("");
  // 262,144 is the maximum message size in the phone's offer; the reply is sent in one message all
  // the same.
  EXPECT_GT(library.size(), 262144u);
  EXPECT_THAT(library, StartsWith(R"({"id":1,"library":{"review":[],"setAside":[],"songs":[{"id":"song-0",)"));
  EXPECT_EQ(json::parse(library)["library"]["songs"].size(), 500u);

  // 200,000 bytes stay under that size, so the nesting of 100,000 levels is what gets refused. No
  // id could be read from it, hence the null.
  EXPECT_EQ(ask(std::string(100000, '[') + std::string(100000, ']')), R"({"code":"bad_request","id":null,"t":"error"})");
  // A bad request costs only its own reply; the connection goes on working.
  EXPECT_EQ(ask(R"({"t":"ping","id":3})"), R"({"id":3,"t":"pong"})");

  // Unpaired behind the connection's back: refused, and cut off about 1 s later.
  ASSERT_TRUE(store->remove_phone(phone.device_id()));
  // Taken before the refused ping, which starts the delay, so the measured time can only be longer
  // than the delay itself.
  const auto removed_at = Clock::now();
  EXPECT_EQ(ask(R"({"t":"ping","id":4})"), R"({"code":"not_allowed","id":4,"t":"error"})");
  // The cut is recognised by the link's own log line. run_until() keeps the phone's side moving
  // while it waits, so the connection doesn't end for lack of traffic.
  const auto cut_off = [&] {
    for (const auto& line : log.messages("peer::rtc"))
      if (line.find("disconnected (refused a removed phone)") != std::string::npos) return true;
    return false;
  };
  ASSERT_TRUE(link.run_until(cut_off, 5s));
  // Slightly under a second, to leave room for timer tolerance while still proving that the cut
  // wasn't immediate.
  EXPECT_GT(Clock::now() - removed_at, 900ms);
}

}  // namespace
