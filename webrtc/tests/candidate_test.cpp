/*
 * Checks how ICE candidates pass between text and structs, and how local ones are built. Text goes
 * through parse_candidate and back through format_candidate, while host_candidate and
 * server_reflexive_candidate start from socket addresses and refuse those a peer could not use.
 * Parsing and building return a value or nothing usable, so a result is tested before its fields
 * are read. The tests share no state and can run in any order; socket address text has a test of
 * its own at the end.
 */
#include "webrtc/candidate.h"

#include <gtest/gtest.h>

using namespace webrtc;

TEST(Candidate, ParsesBrowserCandidates) {
  auto host = parse_candidate(
      "candidate:3884221163 1 udp 2122260223 192.168.1.7 700 typ host generation 0 ufrag 3yjW network-id 1");
  ASSERT_TRUE(host) << host.error().display();
  EXPECT_EQ(host->foundation, "3884221163");
  EXPECT_EQ(host->component, 1);
  EXPECT_TRUE(host->is_udp());
  EXPECT_EQ(host->priority, 2122260223u);
  EXPECT_EQ(host->address, SocketAddress::parse("192.168.1.7:700"));
  EXPECT_EQ(host->type, CandidateType::Host);
  EXPECT_FALSE(host->related);
  // What follows the type is kept as name and value pairs in text order: generation, ufrag and
  // network-id make three, so index 1 is ufrag.
  ASSERT_EQ(host->extensions.size(), 3u);
  EXPECT_EQ(host->extensions[1], (std::pair<std::string, std::string>{"ufrag", "3yjW"}));

  auto srflx = parse_candidate(
      "candidate:842163049 1 UDP 1686052607 2001:db8::5 50000 typ srflx raddr fd12::1 rport 40000 generation 0");
  ASSERT_TRUE(srflx) << srflx.error().display();
  // The text says UDP in capitals; the parser stores the transport in lower case.
  EXPECT_EQ(srflx->transport, "udp");
  EXPECT_EQ(srflx->type, CandidateType::ServerReflexive);
  // raddr and rport are two fields in the text but one SocketAddress here, and the IPv6 address
  // gets brackets only in that joined form.
  EXPECT_EQ(srflx->related, SocketAddress::parse("[fd12::1]:40000"));

  auto tcp = parse_candidate("candidate:1 1 tcp 1518280447 10.0.0.2 9 typ host tcptype active");
  ASSERT_TRUE(tcp);
  // A TCP candidate is well formed and parses, so a successful parse alone does not mean the
  // candidate is UDP.
  EXPECT_FALSE(tcp->is_udp());
}

TEST(Candidate, FormatRoundTrips) {
  auto c = parse_candidate("candidate:1 1 udp 2122260223 10.1.2.3 5000 typ srflx raddr 192.168.0.2 rport 6000 generation 0");
  ASSERT_TRUE(c);
  // The exact match relies on the input already having the writer's form, with a lower-case
  // transport and raddr before rport.
  EXPECT_EQ(format_candidate(*c), "candidate:1 1 udp 2122260223 10.1.2.3 5000 typ srflx raddr 192.168.0.2 rport 6000 generation 0");
  auto again = parse_candidate(format_candidate(*c));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->address, c->address);
  EXPECT_EQ(again->related, c->related);
}

TEST(Candidate, RefusesMalformedText) {
  // Several entries go one past a limit: component 257 after 256, port 65536 after 65535, and a
  // foundation of 33 characters where ICE allows 32.
  const char* cases[] = {
      "",
      "candidat:1 1 udp 1 1.2.3.4 5 typ host",
      "candidate:1 1 udp 1 1.2.3.4 5 typ",                   // too few fields
      "candidate:1 1 udp 1 ab12cd34-1111.local 5 typ host",  // hidden name: resolved elsewhere
      "candidate:1 0 udp 1 1.2.3.4 5 typ host",              // component 0
      "candidate:1 257 udp 1 1.2.3.4 5 typ host",
      "candidate:1 1 udp 4294967296 1.2.3.4 5 typ host",     // priority over 32 bits
      "candidate:1 1 udp 1 1.2.3.4 65536 typ host",
      "candidate:1 1 udp 1 1.2.3.4 5 type host",
      "candidate:1 1 udp 1 1.2.3.4 5 typ magic",
      "candidate:f%o 1 udp 1 1.2.3.4 5 typ host",            // foundation characters
      "candidate:123456789012345678901234567890123 1 udp 1 1.2.3.4 5 typ host",
      "candidate:1 1 udp 1 1.2.3.4 5 typ host generation",   // extension without value
      "candidate:1 1 udp 1 1.2.3.4 5 typ srflx raddr nowhere rport 1",
      "candidate:1 1 udp 1 1.2.3.4 5 typ srflx raddr 10.0.0.1",  // a related address is both halves
      "candidate:1 1 udp 1 1.2.3.4 5 typ srflx raddr 10.0.0.1 generation 0",
      "candidate:1 1 udp 1 1.2.3.4 5 typ srflx rport 6000",
      "candidate:1 1 udp -1 1.2.3.4 5 typ host",
  };
  for (const char* text : cases) EXPECT_FALSE(parse_candidate(text)) << text;

  std::string many = "candidate:1 1 udp 1 1.2.3.4 5 typ host";
  // The <= makes this run kMaxCandidateExtensions + 1 times, one pair more than is allowed.
  for (size_t i = 0; i <= kMaxCandidateExtensions; ++i) many += " x" + std::to_string(i) + " 1";
  EXPECT_FALSE(parse_candidate(many));
  // Here there is a single extension, but its value alone is kMaxCandidateText long, so the whole
  // line exceeds the length limit.
  EXPECT_FALSE(parse_candidate("candidate:1 1 udp 1 1.2.3.4 5 typ host x " + std::string(kMaxCandidateText, 'y')));
}

TEST(Candidate, PrioritiesFollowTypeLocalPreferenceAndComponent) {
  // Priority is type preference * 2^24 + local preference * 2^8 + (256 - component). For a host
  // that is 126 * 16777216 + 65535 * 256 + 255 = 2130706431.
  EXPECT_EQ(candidate_priority(CandidateType::Host, 65535, 1), 2130706431u);
  EXPECT_EQ(candidate_priority(CandidateType::PeerReflexive, 65535, 1), 1862270975u);
  EXPECT_EQ(candidate_priority(CandidateType::ServerReflexive, 65535, 1), 1694498815u);
  // Relay has type preference 0, so with local preference 0 only 256 - 2 = 254 is left.
  EXPECT_EQ(candidate_priority(CandidateType::Relay, 0, 2), 254u);
}

TEST(Candidate, LocalCandidatesRefuseUnusableAddresses) {
  // In order: unspecified, multicast and broadcast addresses, an IPv4 link-local one, and a good
  // address with port 0.
  const char* refused[] = {"0.0.0.0:5000", "[::]:5000", "224.0.0.251:5353", "[ff02::fb]:5353",
                           "255.255.255.255:5000", "169.254.10.20:5000", "10.1.2.3:0"};
  for (const char* a : refused) EXPECT_FALSE(host_candidate(*SocketAddress::parse(a), "udp")) << a;
  const char* taken[] = {"10.1.2.3:5000", "192.168.1.5:5000", "[fd12::1]:5000", "[2001:db8::5]:5000", "127.0.0.1:5000"};
  for (const char* a : taken) EXPECT_TRUE(host_candidate(*SocketAddress::parse(a), "udp")) << a;
  EXPECT_FALSE(host_candidate(*SocketAddress::parse("10.1.2.3:5000"), "tcp"));

  auto host = host_candidate(*SocketAddress::parse("10.1.2.3:5000"), "udp");
  // A host candidate gets the highest local preference, 65535, and component 1.
  EXPECT_EQ(host->priority, candidate_priority(CandidateType::Host, 65535, 1));

  auto base4 = *SocketAddress::parse("10.1.2.3:5000");
  auto srflx = server_reflexive_candidate(*SocketAddress::parse("203.0.113.9:6000"), base4, "udp");
  ASSERT_TRUE(srflx);
  EXPECT_EQ(srflx->related, base4);
  EXPECT_EQ(srflx->type, CandidateType::ServerReflexive);
  // The reflexive address and its base must be of one family; an IPv6 address cannot be mapped
  // from an IPv4 base.
  EXPECT_FALSE(server_reflexive_candidate(*SocketAddress::parse("[2001:db8::9]:6000"), base4, "udp"));
  // The base has to be usable too, even when the reflexive address is good.
  EXPECT_FALSE(server_reflexive_candidate(*SocketAddress::parse("203.0.113.9:6000"),
                                          *SocketAddress::parse("0.0.0.0:5000"), "udp"));
}

TEST(Candidate, FoundationsDifferByTypeBaseAndTransportOnly) {
  auto a = *IpAddress::parse("10.1.2.3");
  auto b = *IpAddress::parse("10.1.2.4");
  EXPECT_EQ(candidate_foundation(CandidateType::Host, a, "udp"), candidate_foundation(CandidateType::Host, a, "udp"));
  EXPECT_NE(candidate_foundation(CandidateType::Host, a, "udp"), candidate_foundation(CandidateType::Host, b, "udp"));
  EXPECT_NE(candidate_foundation(CandidateType::Host, a, "udp"),
            candidate_foundation(CandidateType::ServerReflexive, a, "udp"));
  EXPECT_NE(candidate_foundation(CandidateType::Host, a, "udp"), candidate_foundation(CandidateType::Host, a, "tcp"));
  // Two sockets on one IP share the foundation.
  EXPECT_EQ(host_candidate(*SocketAddress::parse("10.1.2.3:1"), "udp")->foundation,
            host_candidate(*SocketAddress::parse("10.1.2.3:2"), "udp")->foundation);
}

TEST(Address, ParsesAndWritesSocketAddresses) {
  EXPECT_EQ(SocketAddress::parse("[2001:db8::1]:50000")->to_string(), "[2001:db8::1]:50000");
  EXPECT_EQ(SocketAddress::parse("192.168.1.7:700")->to_string(), "192.168.1.7:700");
  // IPv6 needs brackets and IPv4 must not have them; the port is required, at most 65535, and host
  // names are not resolved.
  for (const char* bad : {"1.2.3.4", "[1.2.3.4]:5", "::1:5", "1.2.3.4:", "1.2.3.4:70000", "host:5", "[::1]5"})
    EXPECT_FALSE(SocketAddress::parse(bad)) << bad;
}
