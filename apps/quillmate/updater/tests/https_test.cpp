/*
 * Tests the HTTPS client against local servers whose certificates come from test authorities, and
 * the address parser on its own. The fixture gives each test a fresh authority, a server certified
 * by it and a client that trusts it. The tests set routes, fetch them and compare the body or the
 * error text, covering redirects, size limits, broken transfers, certificates and refused
 * connections.
 */
#include "https.h"

#include <gtest/gtest.h>

#include "support/https_server.h"
#include "support/test_authority.h"

namespace quillmate_updater {
namespace {

using updater_test::HttpsServer;
using updater_test::Route;
using base_test::TestAuthority;

// The members' order matters: `server` gets its certificate from `authority`, and `client` is
// built from the authority's PEM text, so `authority` has to come first.
class HttpsTest : public ::testing::Test {
 protected:
  TestAuthority authority;
  HttpsServer server{authority.issue("IP:127.0.0.1,DNS:localhost")};
  std::shared_ptr<Https> client = *Https::with_authorities(authority.pem());
};

TEST_F(HttpsTest, FetchesFromAServerItsAuthorityVouchesFor) {
  server.route("/latest.json", {200, "{\"version\":\"0.1.6\"}"});
  auto body = client->get_text(server.url("/latest.json"), 1000);
  ASSERT_TRUE(body) << body.error().display();
  EXPECT_EQ(*body, "{\"version\":\"0.1.6\"}");
}

TEST_F(HttpsTest, FollowsRedirectsOnlyToHttps) {
  // A Location without a host is resolved against the server that sent it.
  server.route("/latest.json", {302, "", {{"Location", "/moved.json"}}});
  server.route("/moved.json", {200, "moved"});
  EXPECT_EQ(*client->get_text(server.url("/latest.json"), 1000), "moved");

  // Names the same host and port and a route that exists, so only the scheme can be the reason for
  // the refusal.
  server.route("/plain", {302, "", {{"Location", "http://127.0.0.1:" + std::to_string(server.port()) + "/moved.json"}}});
  auto r = client->get_text(server.url("/plain"), 1000);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "the update server redirected to an address that is not https");

  // Redirects to itself, so the fetch ends only through the client's own limit.
  server.route("/loop", {302, "", {{"Location", "/loop"}}});
  r = client->get_text(server.url("/loop"), 1000);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "the update server redirected too often");
}

TEST_F(HttpsTest, RefusesShortLongAndFailedAnswers) {
  // The value 40000 makes the server break off a body of 100000 bytes. "/big" is one byte over its
  // limit of 1999, and "/missing" has no route.
  server.route("/cut", {200, std::string(100000, 'a'), {}, 40000});
  server.route("/big", {200, std::string(2000, 'b')});
  struct Case {
    const char* target;
    std::uint64_t max_bytes;
    const char* error;
  } cases[] = {
      {"/cut", 1000000, "the download was cut short"},
      {"/big", 1999, "the download is larger than allowed"},
      {"/missing", 1000000, "127.0.0.1 answered 404"},
  };
  for (const auto& c : cases) {
    auto r = client->get_text(server.url(c.target), c.max_bytes);
    ASSERT_FALSE(r) << c.target;
    EXPECT_EQ(r.error().display(), c.error);
  }
}

TEST_F(HttpsTest, RefusesCertificatesItCannotVerify) {
  // Issues a certificate for the right address, but the client doesn't trust this authority.
  // `wrong_name` below is the reverse: a trusted authority, but another host name.
  TestAuthority stranger("Someone Else");
  HttpsServer untrusted(stranger.issue("IP:127.0.0.1"));
  HttpsServer wrong_name(authority.issue("DNS:releases.example.net"));
  untrusted.route("/latest.json", {200, "x"});
  wrong_name.route("/latest.json", {200, "x"});
  server.route("/latest.json", {200, "x"});
  auto system = *Https::with_system_authorities();

  // Holds references to the clients, so `client` and `system` must stay alive through the loop.
  struct Case {
    const char* what;
    const Https& client;
    std::string url;
  } cases[] = {
      {"another authority", *client, untrusted.url("/latest.json")},
      {"another name", *client, wrong_name.url("/latest.json")},
      {"the system's authorities", *system, server.url("/latest.json")},
  };
  for (const auto& c : cases) {
    auto r = c.client.get_text(c.url, 1000);
    ASSERT_FALSE(r) << c.what;
    // rfind with position 0 tests only the start of the text; the reason after the colon is left
    // open and printed on failure.
    EXPECT_EQ(r.error().display().rfind("couldn't reach 127.0.0.1: ", 0), 0u) << c.what << ": " << r.error().display();
  }
  // No request was recorded, so the client gave up before sending one to a server it couldn't
  // verify.
  EXPECT_TRUE(untrusted.requests().empty());
  EXPECT_TRUE(wrong_name.requests().empty());
}

TEST_F(HttpsTest, ReportsAnUnreachableServer) {
  auto r = client->get_text("https://127.0.0.1:" + std::to_string(updater_test::closed_port()) + "/latest.json", 1000);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "couldn't reach 127.0.0.1: Connection refused");
}

// The good cases show what is filled in or changed: the host becomes lowercase, the port defaults
// to 443, an empty path becomes "/", a bare query gets a "/" before it, and an IPv6 host loses its
// brackets.
TEST(HttpsUrl, SplitsOnlyHttpsAddresses) {
  struct Case {
    const char* text;
    const char* host;
    const char* port;
    const char* target;
  } good[] = {
      {"https://releases.example.net/latest.json", "releases.example.net", "443", "/latest.json"},
      {"HTTPS://Releases.Example.NET", "releases.example.net", "443", "/"},
      {"https://127.0.0.1:8443/a?b=c", "127.0.0.1", "8443", "/a?b=c"},
      {"https://[::1]:9000/x", "::1", "9000", "/x"},
      {"https://host?q", "host", "443", "/?q"},
  };
  for (const auto& c : good) {
    auto u = parse_https_url(c.text);
    ASSERT_TRUE(u) << c.text;
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(u->target, c.target);
  }
  // Covers other schemes, empty or malformed hosts, user names, fragments and ports that are empty
  // or outside 1 to 65535.
  for (const char* bad : {"http://host/", "https://", "https:///x", "https://user@host/", "https://host:0/",
                          "https://host:65536/", "https://host:/", "https://ho st/", "https://host/a#b",
                          "https://[::1/", "https://[nonsense]/", "https://host_name/", "ftp://host/"})
    EXPECT_FALSE(parse_https_url(bad)) << bad;
}

}  // namespace
}  // namespace quillmate_updater
