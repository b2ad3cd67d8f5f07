/*
 * Runs DTLS endpoints against each other in memory, with no sockets and no real clock for the
 * protocol. Each endpoint is driven by handle_packet, handle_timeout and send_application_data,
 * and what it wants done comes back from poll_output, which drain sorts into the Endpoint's
 * fields. pump carries the datagrams across and moves a simulated time forward when both sides
 * wait. A role must be set with set_active before the handshake, and the server's is set first.
 * Further tests cover loss, garbage, floods and the configured limits.
 */
#include <gtest/gtest.h>

#include <functional>

#include "webrtc/crypto.h"

namespace webrtc {
namespace {

using namespace std::chrono_literals;

// One side of a connection plus what it has produced so far. sent holds datagrams not yet
// delivered, so a test that hands them over itself must clear it to avoid sending them twice.
struct Endpoint {
  Certificate certificate;
  std::unique_ptr<DtlsInstance> dtls;
  std::vector<Bytes> sent;
  std::optional<Bytes> peer_certificate;
  bool connected = false;
  std::vector<Bytes> received;
  std::optional<DtlsSrtpKeyingMaterial> srtp;
};

Endpoint make_endpoint(Instant now, std::optional<size_t> mtu = {}) {
  const DtlsProvider& provider = builtin_crypto_provider().dtls;
  Endpoint e;
  e.certificate = *provider.make_certificate(std::chrono::system_clock::now());
  auto dtls = provider.new_instance(e.certificate, now, DtlsVersion::V1_2, mtu);
  EXPECT_TRUE(dtls) << dtls.error().display();
  e.dtls = std::move(*dtls);
  return e;
}

// Like make_endpoint, but takes a whole configuration, for limits and SRTP profiles that
// new_instance has no parameter for.
Endpoint make_configured(Instant now, const DtlsEndpointConfig& config) {
  Endpoint e;
  e.certificate = *builtin_crypto_provider().dtls.make_certificate(std::chrono::system_clock::now());
  auto dtls = make_dtls_endpoint(config, e.certificate, now, DtlsVersion::V1_2);
  EXPECT_TRUE(dtls) << dtls.error().display();
  e.dtls = std::move(*dtls);
  return e;
}

void drain(Endpoint& e) {
  // Polls until nothing is left. Each output is a single alternative of the variant, so one call
  // of poll_output matches at most one of the tests below.
  while (auto out = e.dtls->poll_output()) {
    if (auto* t = std::get_if<DtlsTransmit>(&*out)) e.sent.push_back(t->datagram);
    if (auto* c = std::get_if<DtlsPeerCertificate>(&*out)) e.peer_certificate = c->der;
    if (std::holds_alternative<DtlsConnected>(*out)) e.connected = true;
    if (auto* d = std::get_if<DtlsApplicationData>(&*out)) e.received.push_back(d->data);
    if (auto* k = std::get_if<DtlsSrtpKeyingMaterial>(&*out)) e.srtp = *k;
  }
}

// Moves datagrams both ways until both sides are quiet; `deliver` decides
// which datagram (by running number per direction) arrives.
void pump(Endpoint& a, Endpoint& b, Instant& now, std::function<bool(int, size_t, const Bytes&)> deliver = {}) {
  // Running numbers per direction, index 0 for a to b. They grow for dropped datagrams too, so
  // number 0 is the first one sent, whether or not it arrived.
  size_t counts[2] = {0, 0};
  // The cap ends the loop if two endpoints keep answering each other without becoming quiet.
  for (int round = 0; round < 200; ++round) {
    drain(a);
    drain(b);
    if (a.sent.empty() && b.sent.empty()) {
      // With nothing in flight only a timer can move things on. An endpoint without a timer counts
      // as Instant::max(), so the earlier real deadline wins.
      auto next = std::min(a.dtls->poll_timeout().value_or(Instant::max()),
                           b.dtls->poll_timeout().value_or(Instant::max()));
      if (next == Instant::max() || (a.connected && b.connected)) return;
      // Time jumps to that deadline but never backwards. As now is a reference, the caller can
      // read how much time the exchange took.
      now = std::max(now, next);
      (void)a.dtls->handle_timeout(now);
      (void)b.dtls->handle_timeout(now);
      continue;
    }
    for (int side = 0; side < 2; ++side) {
      Endpoint& from = side == 0 ? a : b;
      Endpoint& to = side == 0 ? b : a;
      // Taking the batch out first means replies wait for the next round and are not mixed into
      // the datagrams being delivered.
      std::vector<Bytes> batch = std::move(from.sent);
      from.sent.clear();
      for (const Bytes& datagram : batch) {
        if (!deliver || deliver(side, counts[side]++, datagram)) (void)to.dtls->handle_packet(datagram, now);
      }
    }
  }
}

TEST(Dtls, HandshakeHandsOverEachSidesCertificateAndCarriesData) {
  Instant now{};
  Endpoint client = make_endpoint(now), server = make_endpoint(now);
  ASSERT_TRUE(server.dtls->set_active(false, now));
  ASSERT_TRUE(client.dtls->set_active(true, now));
  pump(client, server, now);
  ASSERT_TRUE(client.connected && server.connected);
  EXPECT_EQ(client.peer_certificate, server.certificate.der);
  EXPECT_EQ(server.peer_certificate, client.certificate.der);
  // DTLS writes versions as complements: 1.2 becomes 0xFE 0xFD.
  EXPECT_EQ(client.dtls->protocol_version(), 0xFEFD);
  EXPECT_TRUE(client.dtls->is_active());
  EXPECT_FALSE(server.dtls->is_active());
  EXPECT_EQ(now, Instant{});  // no retransmission was needed

  ASSERT_TRUE(client.dtls->send_application_data(Bytes{1, 2, 3}));
  drain(client);
  // pump returned with sent empty, so this holds only the application data just sealed.
  for (const Bytes& d : client.sent) ASSERT_TRUE(server.dtls->handle_packet(d, now));
  drain(server);
  ASSERT_EQ(server.received.size(), 1u);
  EXPECT_EQ(server.received[0], (Bytes{1, 2, 3}));
}

TEST(Dtls, LostFlightsAreSentAgainOnThePassedInTime) {
  // Both directions lose their first datagram; the server's first flight
  // and the client's hello come again after 1 s.
  Instant now{};
  Endpoint client = make_endpoint(now), server = make_endpoint(now);
  ASSERT_TRUE(server.dtls->set_active(false, now));
  ASSERT_TRUE(client.dtls->set_active(true, now));
  // Drops number 0 of each direction and lets the rest through, repeats included, as those get
  // higher numbers.
  pump(client, server, now, [](int, size_t n, const Bytes&) { return n != 0; });
  EXPECT_TRUE(client.connected && server.connected);
  EXPECT_GE(now, Instant{} + 1s);
  EXPECT_LT(now, Instant{} + 10s);
}

TEST(Dtls, SilentPeerGetsFourRepeatsThenTheHandshakeFails) {
  Instant start{};
  Endpoint client = make_endpoint(start);
  ASSERT_TRUE(client.dtls->set_active(true, start));
  drain(client);
  ASSERT_EQ(client.sent.size(), 1u);  // the ClientHello
  std::vector<std::chrono::seconds> repeats;
  base::Status status;
  while (status) {
    // poll_timeout gives an absolute time, so passing it straight back fires the timer exactly
    // when due.
    auto next = client.dtls->poll_timeout();
    ASSERT_TRUE(next);
    status = client.dtls->handle_timeout(*next);
    size_t before = client.sent.size();
    drain(client);
    // Only a timeout that produced a datagram counts as a repeat; the final one, which fails the
    // handshake, adds nothing.
    if (client.sent.size() > before) repeats.push_back(std::chrono::duration_cast<std::chrono::seconds>(*next - start));
  }
  // The wait doubles each time: 1, 2, 4 and 8 seconds add up to 1, 3, 7 and 15 from the start.
  EXPECT_EQ(repeats, (std::vector<std::chrono::seconds>{1s, 3s, 7s, 15s}));
  EXPECT_NE(status.error().text().find("timed out"), std::string::npos);
  // On a live endpoint a stray byte is dropped without an error. After the failure even that is
  // refused, and no timer remains, so a caller has nothing more to wait for.
  EXPECT_FALSE(client.dtls->handle_packet(Bytes{22}, start));
  EXPECT_FALSE(client.dtls->poll_timeout());
}

TEST(Dtls, DatagramsStayWithinTheMtu) {
  for (size_t mtu : {1150u, 600u}) {
    Instant now{};
    Endpoint client = make_endpoint(now, mtu), server = make_endpoint(now, mtu);
    ASSERT_TRUE(server.dtls->set_active(false, now));
    ASSERT_TRUE(client.dtls->set_active(true, now));
    size_t largest = 0;
    // Handshake datagrams too, the encrypted Finished among them.
    pump(client, server, now, [&](int, size_t, const Bytes& d) {
      largest = std::max(largest, d.size());
      return true;
    });
    ASSERT_TRUE(client.connected && server.connected) << mtu;
    // Leaves 100 bytes for the record header and encryption overhead: 1050 bytes of data for an
    // MTU of 1150, 500 for 600.
    ASSERT_TRUE(client.dtls->send_application_data(Bytes(mtu - 100, 7)));
    drain(client);
    for (const Bytes& d : client.sent) largest = std::max(largest, d.size());
    EXPECT_LE(largest, mtu);
  }
}

TEST(Dtls, GarbageIsDroppedAndDoesNotEndTheHandshake) {
  Instant now{};
  Endpoint client = make_endpoint(now), server = make_endpoint(now);
  ASSERT_TRUE(server.dtls->set_active(false, now));
  // Empty, shorter than a record header, a bare header of nonsense, and 2000 bytes of 22. The last
  // begins like a handshake record but claims a length of 0x1616 = 5654, more than the 1987 bytes
  // behind its header.
  for (const Bytes& junk : {Bytes{}, Bytes{23}, Bytes(13, 0xFF), Bytes(2000, 22)}) {
    auto s = server.dtls->handle_packet(junk, now);
    EXPECT_TRUE(s) << junk.size() << ": " << s.error().display();
  }
  ASSERT_TRUE(client.dtls->set_active(true, now));
  pump(client, server, now);
  EXPECT_TRUE(client.connected && server.connected);
}

// An ASSERT that fails here leaves only this helper; the calling test still runs on.
void connect(Endpoint& client, Endpoint& server, Instant& now) {
  ASSERT_TRUE(server.dtls->set_active(false, now));
  ASSERT_TRUE(client.dtls->set_active(true, now));
  pump(client, server, now);
  ASSERT_TRUE(client.connected && server.connected);
}

TEST(Dtls, AgreedSrtpProfileComesWithTheSameKeyingMaterialOnBothSides) {
  struct Case {
    std::vector<uint16_t> client, server;
    std::optional<uint16_t> agreed;
    // Two keys and two salts, one of each per direction: 2 * (32 + 12) = 88 for AES-256-GCM, 2 *
    // (16 + 14) = 60 for AES-CM and 2 * (16 + 12) = 56 for AES-128-GCM.
    size_t length;
  };
  const std::vector<uint16_t> offer = {srtp_aead_aes_256_gcm, srtp_aead_aes_128_gcm, srtp_aes128_cm_sha1_80};
  const Case cases[] = {
      {offer, offer, srtp_aead_aes_256_gcm, 88},
      {offer, {srtp_aes128_cm_sha1_80}, srtp_aes128_cm_sha1_80, 60},
      {offer, {srtp_aead_aes_128_gcm, srtp_aes128_cm_sha1_80}, srtp_aead_aes_128_gcm, 56},
      {offer, {}, std::nullopt, 0},  // a data-channel-only peer
  };
  for (const Case& c : cases) {
    Instant now{};
    DtlsEndpointConfig client_config, server_config;
    client_config.srtp_profiles = c.client;
    server_config.srtp_profiles = c.server;
    Endpoint client = make_configured(now, client_config), server = make_configured(now, server_config);
    connect(client, server, now);
    if (!c.agreed) {
      // No common profile is not an error: the handshake completes and neither side reports keying
      // material.
      EXPECT_FALSE(client.srtp || server.srtp);
      continue;
    }
    ASSERT_TRUE(client.srtp && server.srtp);
    EXPECT_EQ(client.srtp->profile, *c.agreed);
    EXPECT_EQ(server.srtp->profile, *c.agreed);
    EXPECT_EQ(client.srtp->material.size(), c.length);
    EXPECT_EQ(client.srtp->material, server.srtp->material);
  }
}

TEST(Dtls, ARecordSealedIntoAFullTransmitQueueEndsTheEndpoint) {
  Instant now{};
  DtlsEndpointConfig config;  // 10 datagrams
  Endpoint client = make_configured(now, config), server = make_configured(now, config);
  connect(client, server, now);
  // Drained after each record, any number goes through.
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(client.dtls->send_application_data(Bytes(1000, uint8_t(i))));
    drain(client);
  }
  EXPECT_EQ(client.sent.size(), 50u);
  // Ten undrained records fill the queue exactly; the eleventh has no place and ends the endpoint
  // instead of being dropped silently.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(client.dtls->send_application_data(Bytes{1}));
  EXPECT_TRUE(client.dtls->connected_pending());
  auto full = client.dtls->send_application_data(Bytes{1});
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().text(), "the DTLS transmit queue is full");
  // After the failure neither state holds, so the endpoint no longer counts as connected.
  EXPECT_FALSE(client.dtls->connected_pending() || client.dtls->connected_idle());
}

TEST(Dtls, RecordsPastTheAeadLimitEndTheEndpointEachWay) {
  Instant now{};
  DtlsEndpointConfig small, large;
  small.aead_limit = 3;
  Endpoint client = make_configured(now, small), server = make_configured(now, large);
  connect(client, server, now);
  // Our own sealing stops at the limit.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(client.dtls->send_application_data(Bytes{1}));
  auto past = client.dtls->send_application_data(Bytes{1});
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().text(), "the DTLS record limit of 3 was reached");

  // A peer that sends more than the limit is refused at the record past it.
  Endpoint receiver = make_configured(now, small), sender = make_configured(now, large);
  connect(receiver, sender, now);
  base::Status last;
  for (int i = 0; i < 4 && last; ++i) {
    ASSERT_TRUE(sender.dtls->send_application_data(Bytes{uint8_t(i)}));
    drain(sender);
    for (const Bytes& d : sender.sent) last = receiver.dtls->handle_packet(d, now);
    // Without this the next round would deliver the old records again along with the new one.
    sender.sent.clear();
  }
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error().text(), "the DTLS peer sent more than 3 records");
}

TEST(Dtls, ConfigurationsTheEndpointCannotHonourAreRefused) {
  auto refused = [](auto change) {
    DtlsEndpointConfig config;
    change(config);
    return !check_dtls_config(config);
  };
  // The unchanged defaults must pass; otherwise the refusals below would not show that the single
  // altered field caused them.
  EXPECT_FALSE(refused([](DtlsEndpointConfig&) {}));
  EXPECT_TRUE(refused([](DtlsEndpointConfig& c) { c.mtu = 100; }));
  EXPECT_TRUE(refused([](DtlsEndpointConfig& c) { c.transmit_queue = 0; }));
  EXPECT_TRUE(refused([](DtlsEndpointConfig& c) { c.receive_queue = 0; }));
  EXPECT_TRUE(refused([](DtlsEndpointConfig& c) { c.cookie_exchange = true; }));
  EXPECT_TRUE(refused([](DtlsEndpointConfig& c) { c.aead_limit = 0; }));
  EXPECT_TRUE(refused([](DtlsEndpointConfig& c) { c.srtp_profiles = {0x0002}; }));
  auto made = builtin_crypto_provider().dtls.new_instance(*builtin_crypto_provider().dtls.make_certificate(std::chrono::system_clock::now()),
                                                           Instant{}, DtlsVersion::V1_2, 100);
  ASSERT_FALSE(made);
  // rfind with position 0 matches only at the start, so this tests the prefix and leaves the
  // detail after it open.
  EXPECT_EQ(made.error().text().rfind("creating the DTLS configuration failed: ", 0), 0u) << made.error().text();
}

TEST(Dtls, AFloodOfRepeatedFlightsEndsThatEndpointAlone) {
  Instant now{};
  // Before the handshake ends: the client's hello, again and again.
  Endpoint flooded = make_endpoint(now), client = make_endpoint(now);
  ASSERT_TRUE(flooded.dtls->set_active(false, now));
  ASSERT_TRUE(client.dtls->set_active(true, now));
  drain(client);
  ASSERT_EQ(client.sent.size(), 1u);
  base::Status status;
  int accepted = 0;
  while (status && accepted < 1000) {
    status = flooded.dtls->handle_packet(client.sent[0], now);
    if (status) ++accepted;
  }
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text(), "the DTLS peer sent too many handshake datagrams");
  // 64 handshake datagrams are accepted, the 65th is refused. The bound of 1000 in the loop only
  // keeps the test finite.
  EXPECT_EQ(accepted, 64);

  // After it: the client's last flight, repeated; each repeat may draw ours
  // again, until the limit ends it.
  Endpoint a = make_endpoint(now), b = make_endpoint(now);
  std::vector<Bytes> last_flight;
  ASSERT_TRUE(b.dtls->set_active(false, now));
  ASSERT_TRUE(a.dtls->set_active(true, now));
  pump(a, b, now, [&](int side, size_t, const Bytes& d) {
    // Collects what a sends through the whole handshake, from its hello on; b has already handled
    // these datagrams once.
    if (side == 0) last_flight.push_back(d);
    return true;
  });
  ASSERT_TRUE(a.connected && b.connected);
  drain(b);
  // Throws away earlier output so that the count below covers only what the repeats draw from b.
  b.sent.clear();
  status = {};
  for (int i = 0; i < 1000 && status; ++i)
    for (const Bytes& d : last_flight)
      if (status) status = b.dtls->handle_packet(d, now);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text(), "the DTLS peer sent too many handshake datagrams");
  drain(b);
  // Even with replies, b may send at most 64 * 4 = 256 datagrams, so a flood cannot draw an
  // unbounded answer.
  EXPECT_LE(b.sent.size(), 64u * 4);

  // Nobody else noticed: a fresh pair still connects.
  Endpoint c = make_endpoint(now), d = make_endpoint(now);
  ASSERT_TRUE(d.dtls->set_active(false, now));
  ASSERT_TRUE(c.dtls->set_active(true, now));
  pump(c, d, now);
  EXPECT_TRUE(c.connected && d.connected);
}

TEST(Dtls, APeerCertificateThatDoesNotParseFailsTheHandshake) {
  Instant now{};
  Endpoint client = make_endpoint(now), server = make_endpoint(now);
  ASSERT_TRUE(server.dtls->set_active(false, now));
  ASSERT_TRUE(client.dtls->set_active(true, now));
  bool broken = false;
  // Breaks the length of the certificate's outer SEQUENCE in the server's
  // Certificate message (records: 13-byte header; handshake: 12-byte header,
  // then two 3-byte lengths before the DER).
  pump(client, server, now, [&](int side, size_t, const Bytes& d) {
    // Only the server's datagrams are altered, and only until one certificate has been broken.
    if (side != 1 || broken) return true;
    Bytes copy = d;
    for (size_t at = 0; at + 13 <= copy.size();) {
      // Bytes 11 and 12 of the record header hold its length, high byte first; a datagram may
      // carry several records, so the walk advances by 13 + length.
      const size_t length = size_t(copy[at + 11]) << 8 | copy[at + 12];
      // Type 22 is a handshake record and handshake type 11 a Certificate. The size test makes
      // sure the byte written below, at offset 32 of the record, lies inside the datagram.
      if (copy[at] == 22 && at + 13 + 12 + 8 <= copy.size() && copy[at + 13] == 11) {
        copy[at + 13 + 12 + 6 + 1] = 0x7F;
        broken = true;
        // The altered copy is delivered here, and returning false keeps pump from delivering the
        // original after it.
        EXPECT_FALSE(client.dtls->handle_packet(copy, now));
        return false;
      }
      at += 13 + length;
    }
    return true;
  });
  ASSERT_TRUE(broken);
  EXPECT_FALSE(client.connected);
  // The failure lasts: a later timeout reports it again instead of repeating a flight.
  auto after = client.dtls->handle_timeout(now + 1s);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().text().rfind("the DTLS handshake failed", 0), 0u) << after.error().text();
}

TEST(Dtls, ACertificateThatDoesNotParseIsRefused) {
  Certificate broken = *builtin_crypto_provider().dtls.make_certificate(std::chrono::system_clock::now());
  // Half of the DER leaves the outer length pointing past the end. An endpoint's own certificate
  // is checked at creation, unlike the peer's, which fails during the handshake.
  broken.der.resize(broken.der.size() / 2);
  EXPECT_FALSE(make_dtls_endpoint({}, broken, Instant{}, DtlsVersion::V1_2));
}

}  // namespace
}  // namespace webrtc
