#pragma once
// Fakes around the connection task's state: a scripted connection stack,
// the phone link, the runtime and its sockets, a serving layer that knows
// only a connection's life. No test framework (fuzz targets use them too).

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "rtc/rtc_drive.h"
#include "rtc/rtc_routing.h"
#include "rtc/rtc_state.h"

namespace peer::testing {

using namespace std::chrono_literals;
using webrtc::SocketAddress;

inline SocketAddress addr(std::string_view text) { return *SocketAddress::parse(text); }
inline webrtc::IpAddress ip(std::string_view text) { return *webrtc::IpAddress::parse(text); }

// A data-channel offer the stack's SDP reader takes.
inline const std::string kOffer =
    "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n"
    "a=ice-ufrag:peer\r\na=ice-pwd:peerpasswordpeerpassword\r\n"
    "a=fingerprint:sha-256 0D:AD:9C:4B:4A:3E:AE:17:F6:8A:96:AC:FE:54:58:1A:2E:EF:2C:31:68:68:7B:EF:01:6B:0E:EC:F2:3D:"
    "5A:F7\r\n"
    "a=setup:actpass\r\na=mid:0\r\na=sctp-port:5000\r\n";

// What a test sees of, and scripts for, one fake stack.
struct StackScript {
  std::deque<base::Result<webrtc::Output>> outputs;  // then the wake-up instant
  webrtc::Instant wake = webrtc::Instant{} + 1000h;
  // Only bytes starting with this one are taken.
  std::optional<uint8_t> accepts_first_byte;
  std::optional<std::string> accept_error, input_error, timeout_error;
  std::set<SocketAddress> refused_locals;
  std::vector<webrtc::Candidate> locals, remotes;
  std::vector<std::vector<uint8_t>> inputs;
  int polls = 0, timeouts = 0;
  bool closed = false;
  // Data-channel writes: what was written, and the outcome of each write
  // (accepted once these run out).
  struct Written {
    uint16_t channel;
    std::string data;
    bool binary;
  };
  std::vector<Written> written;
  std::deque<webrtc::WriteResult> write_results;
  std::map<uint16_t, size_t> buffered;
  std::set<uint16_t> gone;  // channels the stack no longer has
  // Runs when the stack is polled with nothing scripted; may script more.
  std::function<void(StackScript&)> on_idle_poll;
};

// Only the events that start and end a connection: what the rtc task's own
// tests need of a serving layer.
class ConnectionLife final : public ConnectionServing {
 public:
  void handle_event(PhoneConnection& connection, webrtc::RtcEvent event, Instant now) override {
    note_life_event(connection, event, now);
  }
  bool run_sender(PhoneConnection&, Instant) override { return false; }
  // Nothing to send without the data-channel protocol; a due push is only
  // recorded, so the spacing holds.
  void push_status(PhoneConnection& connection, Instant now) override {
    if (!connection.next_status_push || *connection.next_status_push > now) return;
    connection.next_status_push.reset();
    connection.last_status_push = now;
  }
  void push_library_changed(PhoneConnection&) override {}
  void take_replies(PhoneConnection& connection, std::vector<std::string> texts) override {
    for (auto& text : texts) connection.replies.push_back(std::move(text));
  }
  bool busy(const PhoneConnection& connection) const override { return !connection.replies.empty(); }
};

class FakeStack final : public ConnectionStack {
 public:
  explicit FakeStack(std::shared_ptr<StackScript> s) : s_(std::move(s)) {}
  base::Status add_local_candidate(webrtc::Candidate c) override {
    if (s_->refused_locals.contains(c.address)) return base::fail("refused");
    s_->locals.push_back(std::move(c));
    return {};
  }
  void add_remote_candidate(const webrtc::Candidate& c) override { s_->remotes.push_back(c); }
  base::Result<std::string> accept_offer(const webrtc::sdp::Offer&) override {
    if (s_->accept_error) return base::fail(*s_->accept_error);
    return std::string("v=0 answer");
  }
  bool accepts(const webrtc::Input& input) const override {
    return s_->accepts_first_byte && !input.bytes.empty() && input.bytes[0] == *s_->accepts_first_byte;
  }
  base::Status handle_input(const webrtc::Input& input) override {
    s_->inputs.emplace_back(input.bytes.begin(), input.bytes.end());
    if (s_->input_error) return base::fail(*s_->input_error);
    return {};
  }
  base::Status handle_timeout(webrtc::Instant) override {
    ++s_->timeouts;
    if (s_->timeout_error) return base::fail(*s_->timeout_error);
    return {};
  }
  base::Result<webrtc::Output> poll_output() override {
    ++s_->polls;
    if (s_->outputs.empty() && s_->on_idle_poll) s_->on_idle_poll(*s_);
    if (s_->outputs.empty()) return webrtc::Output{s_->wake};
    auto out = std::move(s_->outputs.front());
    s_->outputs.pop_front();
    return out;
  }
  bool channel_open(uint16_t channel) const override { return !s_->gone.contains(channel); }
  webrtc::WriteResult write(uint16_t channel, std::span<const uint8_t> data, bool binary) override {
    webrtc::WriteResult result{webrtc::WriteOutcome::Accepted, {}};
    if (!s_->write_results.empty()) {
      result = s_->write_results.front();
      s_->write_results.pop_front();
    }
    if (result.outcome == webrtc::WriteOutcome::Accepted)
      s_->written.push_back({channel, std::string(data.begin(), data.end()), binary});
    return result;
  }
  size_t buffered_amount(uint16_t channel) const override {
    const auto it = s_->buffered.find(channel);
    return it == s_->buffered.end() ? 0 : it->second;
  }
  void close() override { s_->closed = true; }
  StackScript& script() { return *s_; }

 private:
  std::shared_ptr<StackScript> s_;
};

class FakeStacks final : public StackFactory {
 public:
  base::Result<std::unique_ptr<ConnectionStack>> create(webrtc::Instant) override {
    if (fail_next) return base::fail(std::exchange(fail_next, std::nullopt).value());
    made.push_back(next ? std::exchange(next, nullptr) : std::make_shared<StackScript>());
    return std::make_unique<FakeStack>(made.back());
  }
  std::vector<std::shared_ptr<StackScript>> made;
  std::shared_ptr<StackScript> next;  // the script of the next stack made
  std::optional<std::string> fail_next;
};

struct SentSignal {
  std::string phone;
  nlohmann::json message;
};
struct LinkReport {
  std::string phone;
  std::vector<std::string> sids;
  std::optional<ConnectionPath> path;
  bool operator==(const LinkReport&) const = default;
};

class FakeLink final : public PeerPort {
 public:
  std::optional<std::string> phone_name(const std::string& id) override {
    ++lookups;
    if (auto it = names.find(id); it != names.end()) return it->second;
    return std::nullopt;
  }
  void send_signal(const std::string& id, const nlohmann::json& m) override { signals.push_back({id, m}); }
  void set_phone_link(const std::string& id, std::vector<std::string> sids, std::optional<ConnectionPath> p) override {
    reports.push_back({id, std::move(sids), p});
  }
  int64_t wall_millis() override { return 1700000000000; }

  std::map<std::string, std::string> names;
  std::vector<SentSignal> signals;
  std::vector<LinkReport> reports;
  int lookups = 0;
};

struct FakeSocket final : DatagramSocket {
  std::error_code try_send(std::span<const uint8_t> bytes, const SocketAddress& to) override {
    ++attempts;
    if (!results.empty()) {
      auto e = results.front();
      results.pop_front();
      if (e) return e;
    } else if (always) {
      return *always;
    }
    sent.push_back({std::vector<uint8_t>(bytes.begin(), bytes.end()), to});
    return {};
  }
  std::deque<std::error_code> results;  // per attempt, then success
  std::optional<std::error_code> always;
  std::vector<QueuedDatagram> sent;
  int attempts = 0;
};

class FakeRuntime final : public RtcRuntime {
 public:
  std::vector<webrtc::IpAddress> interface_addresses() override { return addresses; }
  base::Result<Bound> open_socket(const webrtc::IpAddress& at) override {
    if (refuse.contains(at)) return base::fail("can't bind");
    auto socket = std::make_shared<FakeSocket>();
    sockets[at] = socket;
    opened.push_back(at);
    return Bound{socket, SocketAddress{at, next_port++}};
  }
  void resolve_stun_server(const std::string& host, uint16_t port) override { stun_lookups.push_back({host, port}); }
  void resolve_local_candidate(JobOwner, const std::string& c, const std::string&, const std::string&) override {
    local_lookups.push_back(c);
  }
  std::optional<webrtc::IpAddress> routed_local_address(const SocketAddress&) override { return routed; }
  TransactionId random_transaction_id() override {
    TransactionId id{};
    id.fill(0xAB);
    return id;
  }

  std::vector<webrtc::IpAddress> addresses;
  std::set<webrtc::IpAddress> refuse;
  std::map<webrtc::IpAddress, std::shared_ptr<FakeSocket>> sockets;
  std::vector<webrtc::IpAddress> opened;
  std::vector<std::pair<std::string, uint16_t>> stun_lookups;
  std::vector<std::string> local_lookups;
  std::optional<webrtc::IpAddress> routed;
  uint16_t next_port = 40000;
};

// A phone's connection added to the task's state as a stack script's
// events open it: connected, "ctl" (channel 1) and "bytes" (channel 3)
// open. Returns the script.
inline std::shared_ptr<StackScript> open_served_connection(RtcState& state, const std::string& phone,
                                                           const std::string& sid, Instant now) {
  auto script = std::make_shared<StackScript>();
  state.connections.push_back(
      new_phone_connection(state.next_connection_id++, phone, sid, std::make_unique<FakeStack>(script), now));
  state.connections.back().timeout = now + 1h;
  for (webrtc::RtcEvent e : std::vector<webrtc::RtcEvent>{webrtc::event::Connected{},
                                                          webrtc::event::ChannelOpened{1, "ctl", ""},
                                                          webrtc::event::ChannelOpened{3, "bytes", ""}})
    script->outputs.emplace_back(webrtc::Output{std::move(e)});
  drive_connection(state, state.connections.size() - 1, now);
  return script;
}

// A text the phone sends on "ctl" of its connection `sid`.
inline void send_ctl(RtcState& state, const std::string& sid, std::string_view text, Instant now) {
  for (size_t i = 0; i < state.connections.size(); ++i) {
    auto& connection = state.connections[i];
    if (connection.sid != sid) continue;
    auto* stack = static_cast<FakeStack*>(connection.rtc.get());
    stack->script().outputs.emplace_back(webrtc::Output{webrtc::RtcEvent{
        webrtc::event::ChannelData{1, false, std::vector<uint8_t>(text.begin(), text.end())}}});
    drive_connection(state, i, now);
    return;
  }
}

// The texts written on "ctl" since the last call.
inline std::vector<std::string> take_ctl(StackScript& script) {
  std::vector<std::string> out;
  for (auto& w : script.written)
    if (w.channel == 1) out.push_back(std::move(w.data));
  script.written.clear();
  return out;
}

}  // namespace peer::testing
