/*
 * Tests how the peer's configuration follows from environment variables and the host name, and how
 * records and events are written as JSON. Environment and host name are passed in as functions, so
 * the cases don't depend on the machine. The JSON tests compare with literal texts for key order
 * and with nlohmann's output for escaping. Most tests walk a table of cases and name the failing
 * one through its text or its values.
 */
#include "peer/config.h"

#include <gtest/gtest.h>

#include <map>

#include <nlohmann/json.hpp>

#include "peer/records.h"

namespace peer {
namespace {

using Env = std::map<std::string, std::string>;

// The lambda holds its own copy of the map, so it stays usable after env is gone. A variable
// missing from the map gives none, which differs from one set to an empty text.
PeerConfig::Environment env_of(const Env& env) {
  return [env](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}
PeerConfig::HostName host_of(std::optional<std::string> h) {
  return [h] { return h; };
}

// Shows which variable affects which field. VELMARO_DATA_DIR only decides between keychain and key
// file: even when its value is not UTF-8, the folder comes from the argument. An empty meeting URL
// is kept as given, while one that is not UTF-8 falls back to the default.
TEST(PeerConfigFromEnv, FollowsEachVariable) {
  struct Case {
    const char* what;
    Env env;
    IdentityStore store;
    std::string meeting, app;
  };
  const std::filesystem::path data = "/data/dir";
  const Case cases[] = {
      {"nothing set", {}, IdentityStore::keychain(), kDefaultMeetingUrl, kDefaultAppUrl},
      // Empty counts as unset, as it does for the shell's data folder.
      {"data dir empty", {{"VELMARO_DATA_DIR", ""}}, IdentityStore::keychain(), kDefaultMeetingUrl, kDefaultAppUrl},
      {"data dir set", {{"VELMARO_DATA_DIR", "/data/dir"}}, IdentityStore::file(data / "identity.key"),
       kDefaultMeetingUrl, kDefaultAppUrl},
      {"data dir not UTF-8, path from the argument", {{"VELMARO_DATA_DIR", "/else\xff"}},
       IdentityStore::file(data / "identity.key"), kDefaultMeetingUrl, kDefaultAppUrl},
      {"urls as given", {{"VELMARO_MEETING_URL", " ws://127.0.0.1:9/ "}, {"VELMARO_APP_URL", "http://x/"}},
       IdentityStore::keychain(), " ws://127.0.0.1:9/ ", "http://x/"},
      {"empty meeting url", {{"VELMARO_MEETING_URL", ""}}, IdentityStore::keychain(), "", kDefaultAppUrl},
      {"not UTF-8", {{"VELMARO_MEETING_URL", "wss://\xc3"}, {"VELMARO_APP_URL", "\xff"}}, IdentityStore::keychain(),
       kDefaultMeetingUrl, kDefaultAppUrl},
  };
  for (const Case& c : cases) {
    const PeerConfig got = PeerConfig::from_env(data, env_of(c.env), host_of("box"));
    EXPECT_EQ(got.identity_store, c.store) << c.what;
    EXPECT_EQ(got.data_dir, data) << c.what;
    EXPECT_EQ(got.meeting_url, c.meeting) << c.what;
    EXPECT_EQ(got.app_url, c.app) << c.what;
    EXPECT_EQ(got.vantry_name, "box") << c.what;
  }
  // With nothing set and no host name, the time limits and reconnect delays must have their
  // defaults, and both default URLs must use TLS.
  const PeerConfig d = PeerConfig::from_env(data, env_of({}), host_of(std::nullopt));
  EXPECT_EQ(d.pairing_code_ttl, std::chrono::seconds(300));
  EXPECT_EQ(d.pair_request_ttl, std::chrono::seconds(120));
  EXPECT_EQ(d.reconnect_initial, std::chrono::seconds(1));
  EXPECT_EQ(d.reconnect_max, std::chrono::seconds(30));
  EXPECT_EQ(d.ping_interval, std::chrono::seconds(25));
  EXPECT_FALSE(d.bind_loopback);
  EXPECT_TRUE(std::string_view(kDefaultMeetingUrl).starts_with("wss://"));
  EXPECT_TRUE(std::string_view(kDefaultAppUrl).starts_with("https://"));
}

// The order is COMPUTERNAME, HOSTNAME, the host name, then the fixed name Vantry. A value that is
// blank or not UTF-8 is passed over, and the chosen one is trimmed.
TEST(DesktopName, FirstNonBlankOfTheVariablesThenTheHostName) {
  struct Case {
    Env env;
    std::optional<std::string> host;
    std::string name;
  };
  // In the third case b stands between U+2003 and U+00A0, so trimming has to cover spaces outside
  // ASCII too.
  const Case cases[] = {
      {{{"COMPUTERNAME", "  Studio A \n"}, {"HOSTNAME", "b"}}, "h", "Studio A"},
      {{{"COMPUTERNAME", " \t "}, {"HOSTNAME", "b"}}, "h", "b"},
      {{{"COMPUTERNAME", "\xff"}, {"HOSTNAME", "\xe2\x80\x83 b\xc2\xa0"}}, "h", "b"},
      {{{"COMPUTERNAME", "  "}}, std::nullopt, "Vantry"},
      {{}, "  mixing-desk ", "mixing-desk"},
      {{}, "", "Vantry"},
      {{}, "\xff", "Vantry"},
  };
  for (const Case& c : cases) EXPECT_EQ(default_desktop_name(env_of(c.env), host_of(c.host)), c.name);
  // Uses the real environment, where the name can't be known beforehand, only that there is one.
  EXPECT_FALSE(default_desktop_name().empty());
}

// The same status type appears in both orders: the reply starts with meeting, the event with
// error. An absent error is written as null and not left out.
TEST(PeerRecordsJson, RepliesKeepFieldOrderAndEventsSortTheirKeys) {
  const PeerStatus status{MeetingState::Offline, "vid", "Studio", 2, std::nullopt};
  EXPECT_EQ(to_json(status),
            R"({"meeting":"offline","vantryId":"vid","vantryName":"Studio","phonesConnected":2,"error":null})");
  const PairedPhone phone{"d", "Phone", "2026-01-01T00:00:00.000Z", std::nullopt, true, ConnectionPath::Lan};
  EXPECT_EQ(to_json(phone),
            R"({"deviceId":"d","name":"Phone","pairedAt":"2026-01-01T00:00:00.000Z","lastSeenAt":null,)"
            R"("connected":true,"path":"lan"})");

  struct Case {
    PeerEvent event;
    std::string name, payload;
  };
  // The request is built as request id, device id, name, but its payload must come out as
  // deviceId, phoneName, requestId.
  const Case cases[] = {
      {events::StatusChanged{{MeetingState::Connected, "vid", "Studio", 0, "late"}}, "peer-status-changed",
       R"({"error":"late","meeting":"connected","phonesConnected":0,"vantryId":"vid","vantryName":"Studio"})"},
      {events::PairRequest{{"r", "d", "Ana"}}, "pair-request", R"({"deviceId":"d","phoneName":"Ana","requestId":"r"})"},
      {events::PairingDone{"d", "Ana"}, "pairing-done", R"({"deviceId":"d","name":"Ana"})"},
      {events::PairingEnded{PairingEndReason::BadCode}, "pairing-ended", R"({"reason":"bad_code"})"},
      {events::PairingEnded{PairingEndReason::Cancelled}, "pairing-ended", R"({"reason":"cancelled"})"},
      {events::PhonesChanged{}, "phones-changed", "null"},
  };
  for (const Case& c : cases) {
    const auto [name, payload] = to_app_event(c.event);
    EXPECT_EQ(name, c.name);
    EXPECT_EQ(payload, c.payload);
  }
}

// The texts inside the records are written byte for byte as the JSON
// library writes them with its replacement of invalid UTF-8: quotes,
// controls, DEL, slashes, non-ASCII, cut and invalid sequences.
TEST(PeerRecordsJson, AwkwardTextsAreWrittenAsTheJsonLibraryWritesThem) {
  // The text with a NUL is given its length of 5, or it would end after nul. The last literal is
  // split because a hex escape would take the b as a further digit. The sequences refused by UTF-8
  // include overlong forms, a surrogate and a value above U+10FFFF.
  const std::string texts[] = {
      "",
      "a\"b\\c/d",
      std::string("nul\0x", 5),
      "\x01\x08\x09\x0a\x0c\x0d\x1f\x7f",
      "Zo\xc3\xab\xe2\x80\x99s phone \xf0\x9f\x8e\xb5",
      "\xff\xfe",
      "cut \xe2\x80",
      "\xc3",
      "\xe0\x80\xaf",
      "\xed\xa0\x80",
      "\xf4\x90\x80\x80",
      "\xc0\xaf",
      "a\x80" "b",
  };
  // Compact output, with non-ASCII characters left unescaped and invalid bytes replaced by U+FFFD
  // instead of throwing.
  const auto library = [](const auto& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); };
  for (const std::string& t : texts) {
    EXPECT_EQ(to_app_event(events::PairingDone{t, t}).payload,
              library(nlohmann::json{{"deviceId", t}, {"name", t}})) << t;
    // With the empty text the error is present but empty, so it must be written as an empty string
    // and not as null.
    const PeerStatus status{MeetingState::Offline, t, t, 1, t};
    EXPECT_EQ(to_app_event(events::StatusChanged{status}).payload,
              library(nlohmann::json{
                  {"error", t}, {"meeting", "offline"}, {"phonesConnected", 1}, {"vantryId", t}, {"vantryName", t}}))
        << t;
    // nlohmann::json sorts its keys, which suits the events; a reply keeps its declared order, so
    // the expected text needs ordered_json.
    nlohmann::ordered_json reply;
    reply["url"] = t;
    reply["expiresAt"] = t;
    EXPECT_EQ(to_json(PairingOffer{t, t}), library(reply)) << t;
  }
  EXPECT_EQ(to_json(std::vector<PairedPhone>{}), "[]");
  // The phone has a path but is not connected, so the path must come out as null.
  const PairedPhone away{
      "d", "P", "2026-01-01T00:00:00.000Z", "2026-01-02T00:00:00.000Z", false, ConnectionPath::Relay};
  EXPECT_EQ(to_json(std::vector<PairedPhone>{away, away}), fmt::format("[{},{}]", to_json(away), to_json(away)));
  EXPECT_EQ(to_json(away), R"({"deviceId":"d","name":"P","pairedAt":"2026-01-01T00:00:00.000Z",)"
                           R"("lastSeenAt":"2026-01-02T00:00:00.000Z","connected":false,"path":null})");
}

}  // namespace
}  // namespace peer
