/*
 * Drives an IceAgent in the controlled role through hand-written STUN messages and a simulated
 * clock, so no socket or real time is involved. Datagrams go in through handle_stun, time through
 * handle_timeout, and the tests read the results from poll_transmit, poll_state_change and the
 * state and path queries. The fixture plays the controlling peer: check() builds its requests,
 * answer() replies to the agent's own, and connect() chains both into a validated pair. Checks of
 * the agent's own go out only after the clock has been handed to it, so tests advance time before
 * they drain.
 */
#include "webrtc/ice.h"

#include <map>
#include <set>

#include <gtest/gtest.h>

using namespace webrtc;
using namespace std::chrono_literals;

namespace {

// Each side's password keys the checks sent to it: requests to the agent are signed with
// kLocal.pwd, while the agent's requests and the answers to them use kRemote.pwd.
const IceCredentials kLocal{"locU", "localpasswordlocalpassword"};
const IceCredentials kRemote{"remU", "remotepasswordremotepassword"};

// Dereferences the parse result unchecked, so the text must be a valid address with a port.
SocketAddress addr(const char* text) { return *SocketAddress::parse(text); }

Candidate remote_host(const char* address, uint32_t priority = 2122260223) {
  Candidate c;
  // Derived from the priority, so candidates with equal priorities share a foundation: the default
  // 2122260223 gives "223".
  c.foundation = std::to_string(priority % 1000);
  c.transport = "udp";
  c.priority = priority;
  c.address = addr(address);
  return c;
}

// The browser's side of the checks, written by hand.
struct IceTest : ::testing::Test {
  // Must stay declared before `now` and `agent`, whose initializers read it.
  Instant t0 = Instant{} + 1000h;
  Instant now = t0;
  IceAgent agent{kLocal, 0x1122334455667788ull, t0};
  SocketAddress local = addr("10.0.0.1:4000");
  SocketAddress peer = addr("10.0.0.2:5000");

  void SetUp() override {
    // The fixture starts with one local candidate and no remote one, so a test's first pair comes
    // from a peer's check or from add_remote_candidate.
    ASSERT_TRUE(agent.add_local_candidate(*host_candidate(local, "udp")));
    agent.set_remote_credentials(kRemote, now);
  }

  // The username puts the receiver's ufrag first, hence "locU:remU" on the way in and "remU:locU"
  // on the way out. The defaults make an acceptable check; tests override one argument to spoil
  // it, or the id to start another transaction.
  std::vector<uint8_t> check(bool use_candidate = false, std::string_view pwd = kLocal.pwd,
                             std::string username = "locU:remU", stun::TransactionId id = {9, 9, 9}) {
    stun::Writer w(stun::Class::Request, stun::kBinding, id);
    w.username(username).priority(1845501695).ice_controlling(42);
    if (use_candidate) w.use_candidate();
    return w.finish(pwd, true);
  }

  // Empties the queue, so a following drain shows only what was produced since.
  std::vector<Transmit> drain() {
    std::vector<Transmit> out;
    while (auto t = agent.poll_transmit()) out.push_back(std::move(*t));
    return out;
  }

  // Leaves the output queued; a caller that wants to look at a single step drains before and after
  // it.
  void advance(Duration d) {
    now += d;
    agent.handle_timeout(now);
  }

  // Runs the clock forward in 10 ms steps, collecting what goes out.
  std::vector<std::pair<Duration, Transmit>> run_for(Duration d) {
    std::vector<std::pair<Duration, Transmit>> out;
    Instant end = now + d;
    while (now < end) {
      advance(10ms);
      // Times are offsets from t0, not from the start of this call, and fall on the 10 ms steps. A
      // caller that has already moved the clock must add t0 to get an instant back.
      for (auto& t : drain()) out.emplace_back(now - t0, std::move(t));
    }
    return out;
  }

  // Copies the transaction id, by which the agent matches an answer to its check, and reports the
  // request's own source as the mapped address, as if no NAT lay between. The request must decode,
  // since the result isn't checked.
  std::vector<uint8_t> answer(const Transmit& request, std::string_view pwd = kRemote.pwd) {
    auto m = stun::decode(request.bytes);
    return stun::Writer(stun::Class::Success, stun::kBinding, m->transaction_id)
        .xor_mapped_address(request.source)
        .finish(pwd, true);
  }

  // Peer check in, our triggered check out and answered.
  void connect(bool use_candidate = true) {
    // The first drain discards our success response, so that after 1 ms the triggered check is the
    // only datagram left. A failed ASSERT here returns from connect() only, not from the test that
    // called it.
    agent.handle_stun(now, local, peer, check(use_candidate));
    drain();
    advance(1ms);
    auto out = drain();
    ASSERT_EQ(out.size(), 1u);
    agent.handle_stun(now, local, peer, answer(out[0]));
  }

  static bool is_request(const Transmit& t) { return stun::decode(t.bytes)->cls == stun::Class::Request; }
};

}  // namespace

TEST_F(IceTest, AnswersAnAuthenticatedCheckAndChecksBackFromTheSamePath) {
  auto request = check();
  EXPECT_TRUE(agent.accepts_stun(request));
  agent.handle_stun(now, local, peer, request);
  auto out = drain();
  // Just the response: the triggered check waits for the next handle_timeout.
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].source, local);
  EXPECT_EQ(out[0].destination, peer);
  auto response = stun::decode(out[0].bytes);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->cls, stun::Class::Success);
  EXPECT_EQ(response->transaction_id, (stun::TransactionId{9, 9, 9}));
  EXPECT_EQ(response->xor_mapped_address, peer);
  EXPECT_TRUE(response->has_fingerprint);
  EXPECT_TRUE(stun::check_integrity(out[0].bytes, *response, kLocal.pwd));

  // The peer was unknown: it becomes a peer-reflexive candidate with a
  // triggered check. Its own check does not open the pair for data.
  EXPECT_FALSE(agent.accepts_data(local, peer));
  advance(1ms);
  out = drain();
  ASSERT_EQ(out.size(), 1u);
  auto ours = stun::decode(out[0].bytes);
  ASSERT_TRUE(ours);
  EXPECT_EQ(ours->cls, stun::Class::Request);
  EXPECT_EQ(ours->username, "remU:locU");
  // The agent's constructor argument comes back as its tie-breaker, in the controlled attribute. A
  // controlled agent leaves nomination to the peer, so USE-CANDIDATE must be absent too.
  EXPECT_EQ(ours->ice_controlled, 0x1122334455667788ull);
  EXPECT_FALSE(ours->ice_controlling);
  EXPECT_FALSE(ours->use_candidate);
  // A check carries the priority our candidate would have if the peer learned it from this very
  // check, hence the peer-reflexive type.
  EXPECT_EQ(ours->priority, candidate_priority(CandidateType::PeerReflexive, 65535, 1));
  EXPECT_TRUE(stun::check_integrity(out[0].bytes, *ours, kRemote.pwd));
  EXPECT_TRUE(agent.accepts_stun(answer(out[0])));
  agent.handle_stun(now, local, peer, answer(out[0]));
  EXPECT_TRUE(agent.accepts_data(local, peer));
  EXPECT_FALSE(agent.accepts_data(local, addr("10.0.0.3:5000")));
  // The pair is validated and open for data, but without a nomination the state stays Checking.
  EXPECT_EQ(agent.state(), IceState::Checking);
}

TEST_F(IceTest, RefusesChecksItCannotTrust) {
  struct Case {
    const char* name;
    std::vector<uint8_t> request;
    uint16_t code;
    bool integrity;
  };
  // Claims the role the agent itself holds, which is a role conflict (487).
  auto controlled = stun::Writer(stun::Class::Request, stun::kBinding, {1})
                        .username("locU:remU").priority(1).ice_controlled(7).finish(kLocal.pwd, true);
  auto no_integrity = stun::Writer(stun::Class::Request, stun::kBinding, {2})
                          .username("locU:remU").priority(1).finish(std::nullopt, true);
  auto no_priority = stun::Writer(stun::Class::Request, stun::kBinding, {3})
                         .username("locU:remU").ice_controlling(1).finish(kLocal.pwd, true);
  // Attribute types below 0x8000 must be understood by the receiver, so 0x0777 has to be refused
  // with 420 rather than skipped.
  auto unknown = stun::Writer(stun::Class::Request, stun::kBinding, {4})
                     .username("locU:remU").priority(1).attribute(0x0777, {}).finish(kLocal.pwd, true);
  // The last column says whether the error response is signed. The two requests that fail
  // authentication get unsigned errors; the other three authenticate first, so their errors carry
  // integrity. That is why 400 appears once with false and once with true.
  Case cases[] = {
      {"wrong password", check(false, "wrongpasswordwrongpassword"), 401, false},
      {"no integrity", no_integrity, 400, false},
      {"both controlled", controlled, 487, true},
      {"no priority", no_priority, 400, true},
      {"unknown required attribute", unknown, 420, true},
  };
  for (const auto& c : cases) {
    agent.handle_stun(now, local, peer, c.request);
    auto out = drain();
    ASSERT_EQ(out.size(), 1u) << c.name;
    auto m = stun::decode(out[0].bytes);
    ASSERT_TRUE(m && m->error) << c.name;
    EXPECT_EQ(m->error->code, c.code) << c.name;
    EXPECT_EQ(m->integrity_offset.has_value(), c.integrity) << c.name;
    EXPECT_FALSE(agent.accepts_data(local, peer)) << c.name;
  }
  advance(1s);
  EXPECT_TRUE(std::none_of(drain().begin(), drain().end(), is_request));

  // Another agent's ufrag, and answers to transactions we never started, are not ours.
  EXPECT_FALSE(agent.accepts_stun(check(false, kLocal.pwd, "othr:remU")));
  // Begins with our ufrag but is longer, so a prefix comparison would wrongly accept it.
  EXPECT_FALSE(agent.accepts_stun(check(false, kLocal.pwd, "locUX:remU")));
  // Signed with the right password, so the unknown transaction id alone must rule it out.
  auto stray = stun::Writer(stun::Class::Success, stun::kBinding, {5}).finish(kRemote.pwd, true);
  EXPECT_FALSE(agent.accepts_stun(stray));
}

TEST_F(IceTest, NominationByUseCandidateConnectsOnceOurCheckSucceeds) {
  agent.handle_stun(now, local, peer, check(true));
  drain();
  // The nomination has arrived, but the pair isn't selected until our own check on it succeeds.
  EXPECT_FALSE(agent.selected());
  advance(1ms);
  auto out = drain();
  ASSERT_EQ(out.size(), 1u);
  // An answer keyed with the wrong password is ignored and the check goes on.
  agent.handle_stun(now, local, peer, answer(out[0], "wrongpasswordwrongpassword"));
  EXPECT_EQ(agent.state(), IceState::Checking);
  // The same transaction is still open after the badly signed answer, so the correct one completes
  // it and applies the earlier nomination.
  agent.handle_stun(now, local, peer, answer(out[0]));
  EXPECT_EQ(agent.state(), IceState::Connected);
  EXPECT_EQ(agent.selected(), (IcePath{local, peer}));
  EXPECT_EQ(agent.data_path(), (IcePath{local, peer}));
  // state() gives the latest state, while poll_state_change() hands out the queued transitions in
  // order, starting with Checking, and then nullopt.
  EXPECT_EQ(agent.poll_state_change(), IceState::Checking);
  EXPECT_EQ(agent.poll_state_change(), IceState::Connected);
  EXPECT_EQ(agent.poll_state_change(), std::nullopt);
}

TEST_F(IceTest, UseCandidateOnASucceededPairNominatesAtOnce) {
  connect(false);
  EXPECT_EQ(agent.state(), IceState::Checking);
  EXPECT_EQ(agent.data_path(), (IcePath{local, peer}));  // validated, not yet nominated
  // Nothing is drained or advanced here: the pair has already succeeded, so the request alone must
  // complete the connection.
  agent.handle_stun(now, local, peer, check(true, kLocal.pwd, "locU:remU", {7}));
  EXPECT_EQ(agent.state(), IceState::Connected);
}

TEST_F(IceTest, AnAsymmetricAnswerFailsThePair) {
  agent.handle_stun(now, local, peer, check(true));
  drain();
  advance(1ms);
  auto out = drain();
  // Password and transaction id are right; only the source differs from the address the check was
  // sent to.
  agent.handle_stun(now, local, addr("10.0.0.9:5000"), answer(out[0]));
  EXPECT_EQ(agent.state(), IceState::Checking);
  EXPECT_FALSE(agent.data_path());
}

TEST_F(IceTest, ChecksArePacedInPriorityOrderAndRetransmittedUntilThePairFails) {
  // Added in the order 100, 300, 900, 200, so sending in order of arrival would fail the
  // expectations below.
  agent.add_remote_candidate(remote_host("10.0.0.2:1", 100), now);
  agent.add_remote_candidate(remote_host("10.0.0.3:1", 300), now);
  agent.add_remote_candidate(remote_host("[fd00::3]:1", 900), now);  // other family: no pair
  agent.add_remote_candidate(remote_host("10.0.0.4:1", 200), now);
  auto sent = run_for(30s);
  std::vector<std::pair<Duration, std::string>> first;
  std::map<std::string, std::vector<Duration>> by_peer;
  for (auto& [at, t] : sent) {
    ASSERT_TRUE(is_request(t));
    // Must run before the next line, whose operator[] creates the key and would hide the first
    // sighting.
    if (!by_peer.count(t.destination.to_string())) first.emplace_back(at, t.destination.to_string());
    by_peer[t.destination.to_string()].push_back(at);
  }
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first[0].second, "10.0.0.3:1");
  EXPECT_EQ(first[1].second, "10.0.0.4:1");
  EXPECT_EQ(first[2].second, "10.0.0.2:1");
  EXPECT_EQ(first[1].first - first[0].first, 50ms);
  EXPECT_EQ(first[2].first - first[1].first, 50ms);
  // Seven transmissions with a doubling timeout capped at 1.6 s, then nothing.
  auto& times = by_peer["10.0.0.3:1"];
  // The gaps add up to 6.55 s, so the retransmissions run out well before the agent gives up at 15
  // s and the count isn't cut short by the disconnect.
  ASSERT_EQ(times.size(), 7u);
  std::vector<Duration> gaps;
  for (size_t i = 1; i < times.size(); ++i) gaps.push_back(times[i] - times[i - 1]);
  EXPECT_EQ(gaps, (std::vector<Duration>{250ms, 500ms, 1000ms, 1600ms, 1600ms, 1600ms}));
  // Nobody answered: disconnected 15 s after checking began.
  std::vector<IceState> states;
  while (auto s = agent.poll_state_change()) states.push_back(*s);
  EXPECT_EQ(states, (std::vector<IceState>{IceState::Checking, IceState::Disconnected}));
}

TEST_F(IceTest, DisconnectsWellBefore30sWhenNothingIsNominated) {
  agent.add_remote_candidate(remote_host("10.0.0.2:1"), now);
  while (agent.state() == IceState::Checking && now < t0 + 30s) advance(agent.next_timeout() - now);
  EXPECT_EQ(agent.state(), IceState::Disconnected);
  // Exact because the loop jumps from one deadline of the agent to the next instead of taking
  // fixed steps. It relies on next_timeout() moving forward; a deadline stuck at `now` would keep
  // it spinning.
  EXPECT_EQ(now - t0, 15s);
}

TEST_F(IceTest, ConsentChecksKeepTheConnectionAndTheirAbsenceEndsIt) {
  connect();
  ASSERT_EQ(agent.state(), IceState::Connected);
  // Answered consent checks: still connected after a minute.
  size_t consent_checks = 0;
  for (Instant end = now + 60s; now < end;) {
    advance(10ms);
    for (auto& t : drain()) {
      ASSERT_TRUE(is_request(t));
      EXPECT_EQ(t.destination, peer);
      // Answers on the path the check took, since an answer from another address would not count.
      agent.handle_stun(now, t.source, t.destination, answer(t));
      ++consent_checks;
    }
  }
  // Consent checks are 1.6 to 2.4 s apart: 60 / 2.4 gives 25 and 60 / 1.6 gives 37.5, rounded up
  // to 38.
  EXPECT_GE(consent_checks, 25u);
  EXPECT_LE(consent_checks, 38u);
  EXPECT_EQ(agent.state(), IceState::Connected);
  // Unanswered: disconnected once 10 s pass without an answer.
  Instant silent = now;
  auto sent = run_for(20s);
  EXPECT_EQ(agent.state(), IceState::Disconnected);
  std::vector<IceState> states;
  while (auto s = agent.poll_state_change()) states.push_back(*s);
  EXPECT_EQ(states.back(), IceState::Disconnected);
  // At the longest spacing of 2.4 s, 10 s still hold four checks.
  EXPECT_GE(sent.size(), 4u);  // consent checks went out every 1.6 to 2.4 s
  size_t before_end = 0;
  for (auto& [at, t] : sent)
    if (t0 + at <= silent + 10s) ++before_end;
  // The last answer came no later than `silent`, so the agent must have given up by `silent` + 10
  // s. Equal counts mean no check was sent after that.
  EXPECT_EQ(before_end, sent.size());  // nothing after disconnecting
}

TEST_F(IceTest, ARemoteHostCandidateReplacesAPeerReflexiveOneAtTheSameAddress) {
  agent.handle_stun(now, local, peer, check());
  // Arrives while the triggered check is still waiting, so the replacement must keep that check
  // without adding a second pair.
  agent.add_remote_candidate(remote_host("10.0.0.2:5000"), now);
  drain();
  advance(1ms);
  EXPECT_EQ(drain().size(), 1u);  // one pair, one check
}

TEST(Ice, LimitsCandidates) {
  Instant now{};
  IceAgent agent{kLocal, 1, now};
  auto local = *host_candidate(addr("10.0.0.1:4000"), "udp");
  EXPECT_TRUE(agent.add_local_candidate(local));
  EXPECT_FALSE(agent.add_local_candidate(local));
  // Unique local preferences per type.
  EXPECT_TRUE(agent.add_local_candidate(*host_candidate(addr("10.0.0.1:4001"), "udp")));
  EXPECT_NE(agent.local_candidates()[0].priority, agent.local_candidates()[1].priority);
  // Starts at 2 because two candidates are already in, and fills the table exactly, so the next
  // one must be refused.
  for (int i = 2; i < int(kMaxLocalCandidates); ++i)
    EXPECT_TRUE(agent.add_local_candidate(*host_candidate(addr(("10.0.1." + std::to_string(i) + ":1").c_str()), "udp")));
  EXPECT_FALSE(agent.add_local_candidate(*host_candidate(addr("10.0.2.1:1"), "udp")));

  agent.set_remote_credentials(kRemote, now);
  // Offers five more than the limit. The last octet is i + 1, so the limit plus five must stay
  // within 255 for addr() to parse.
  for (int i = 0; i < int(kMaxRemoteCandidates) + 5; ++i)
    agent.add_remote_candidate(remote_host(("10.9.0." + std::to_string(i + 1) + ":9").c_str()), now);
  size_t destinations = 0;
  std::set<std::string> seen;
  // The loop normally ends when the agent leaves Checking; the 20000 steps, 200 s of simulated
  // time, only bound it.
  for (int step = 0; step < 20000 && agent.state() == IceState::Checking; ++step) {
    agent.handle_timeout(now += 10ms);
    while (auto t = agent.poll_transmit()) seen.insert(t->destination.to_string());
  }
  destinations = seen.size();
  // Counts distinct remote addresses, not pairs, since each remote is combined with several local
  // candidates. The five surplus ones must not be checked at all.
  EXPECT_EQ(destinations, kMaxRemoteCandidates);
}

TEST(Ice, ServerReflexiveCandidatesCheckFromTheirBase) {
  Instant now{};
  IceAgent agent{kLocal, 1, now};
  auto base = addr("10.0.0.1:4000");
  ASSERT_TRUE(agent.add_local_candidate(*server_reflexive_candidate(addr("203.0.113.5:6000"), base, "udp")));
  agent.set_remote_credentials(kRemote, now);
  agent.add_remote_candidate(remote_host("198.51.100.7:9"), now);
  agent.handle_timeout(now);
  auto t = agent.poll_transmit();
  ASSERT_TRUE(t);
  // The reflexive address exists only on the NAT's outer side, so packets have to leave from the
  // base socket.
  EXPECT_EQ(t->source, base);
}

TEST(Ice, ClosedAgentSendsAndAcceptsNothing) {
  Instant now{};
  IceAgent agent{kLocal, 1, now};
  agent.add_local_candidate(*host_candidate(addr("10.0.0.1:4000"), "udp"));
  agent.set_remote_credentials(kRemote, now);
  agent.add_remote_candidate(remote_host("10.0.0.2:9"), now);
  // Closed with a pair formed and its first check due, so there is something to suppress.
  agent.close();
  agent.handle_timeout(now + 1s);
  EXPECT_FALSE(agent.poll_transmit());
  EXPECT_EQ(agent.state(), IceState::Closed);
}

TEST_F(IceTest, APeerThatRefusesOurChecksNeverConnectsEvenWhenItNominates) {
  // As with a wrong password in the offer: the peer's checks authenticate,
  // ours are answered with 401.
  agent.handle_stun(now, local, peer, check(true));
  drain();
  // 300 steps of 100 ms allow 30 s, twice the time the agent needs to give up.
  for (int i = 0; i < 300 && agent.state() == IceState::Checking; ++i) {
    advance(100ms);
    for (auto& t : drain()) {
      if (!is_request(t)) continue;
      auto m = stun::decode(t.bytes);
      // The error is unsigned, as a peer that could not authenticate the request would send it,
      // and it must not validate the pair.
      agent.handle_stun(now, local, peer,
                        stun::Writer(stun::Class::Error, stun::kBinding, m->transaction_id)
                            .error_code(401, "Unauthorized").finish(std::nullopt, true));
    }
    EXPECT_FALSE(agent.accepts_data(local, peer));
  }
  EXPECT_EQ(agent.state(), IceState::Disconnected);
  EXPECT_FALSE(agent.data_path());
}
