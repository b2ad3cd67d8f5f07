#pragma once
// A scripted meeting point on 127.0.0.1 (random port), over ws or, with a
// certificate, wss. Desktops connect at /v1/vantrys/{id}/connect and follow
// a script; phones connect at /v1/phones/{deviceId}/connect without login,
// and the stand-in relays between them as the real server would. The auth
// signature is checked with OpenSSL directly, apart from the phone link's
// own cryptography. Runs its own thread; every call is thread-safe.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace peer_test {

namespace standin {
// {"t":"challenge","nonce":<random>}.
struct Challenge {};
// Any text frame, sent as it is.
struct Text {
  std::string text;
};
struct Binary {
  std::string bytes;
};
// WebSocket ping frames, `count` of them `every` apart.
struct Pings {
  int count = 1;
  std::chrono::milliseconds every{0};
};
// Waits for the desktop's "auth" and checks it; a bad one is answered with
// close 4001 and ends the script.
struct Auth {};
// {"t":"ready"} with "iceServers" unless it is null.
struct Ready {
  nlohmann::json ice_servers = nlohmann::json::array({{{"urls", "stun:127.0.0.1:3478"}}});
};
// A close frame: with the code, or without one.
struct Close {
  std::optional<uint16_t> code;
};
// The TCP connection goes without a close frame.
struct Drop {};
struct Wait {
  std::chrono::milliseconds time{0};
};
using Step = std::variant<Challenge, Text, Binary, Pings, Auth, Ready, Close, Drop, Wait>;
using Script = std::vector<Step>;
}  // namespace standin

// What a desktop connection did.
struct DesktopRecord {
  std::string vantry_id;  // from the path
  std::optional<bool> auth_valid;
  std::vector<std::string> texts;  // every text it sent, in order
  bool open = true;
  std::vector<nlohmann::json> messages() const;  // the texts that are JSON
};

struct StandinOptions {
  // PEM; with both set the stand-in speaks TLS.
  std::string cert_pem;
  std::string key_pem;
  // The desktop's TCP connection is taken but never answered: no upgrade.
  bool never_upgrade = false;
};

class MeetingStandin {
 public:
  explicit MeetingStandin(StandinOptions options = {});
  ~MeetingStandin();
  MeetingStandin(const MeetingStandin&) = delete;
  MeetingStandin& operator=(const MeetingStandin&) = delete;

  uint16_t port() const;
  // "ws://127.0.0.1:N", or "wss://{host}:N" with TLS.
  std::string url(const std::string& host = "127.0.0.1") const;

  // The script of the next desktop connection that has none yet; once the
  // queued ones are used up, every connection gets the default one
  // (Challenge, Auth, Ready). After its script a connection stays open,
  // recording what the desktop sends, until either side ends it.
  void push_script(standin::Script script);
  void set_default_script(standin::Script script);

  // Each event as one JSON line would print it: {"event":"auth",...},
  // {"event":"desktop","message":...}; called on the stand-in's thread.
  void on_event(std::function<void(const nlohmann::json&)> callback);

  // Desktop connections so far, oldest first.
  std::vector<DesktopRecord> desktops() const;
  // Waits until `ready` holds for the records; false on timeout.
  bool wait_for(const std::function<bool(const std::vector<DesktopRecord>&)>& ready,
                std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // To the newest desktop connection that is open; false when none is.
  bool push(const nlohmann::json& message);
  bool push_text(std::string text);
  bool close_desktop(std::optional<uint16_t> code);

  // Closes every connection and stops listening; back() listens again on
  // the same port.
  void away();
  void back();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Checks the desktop's auth text signature as the meeting point does, with
// OpenSSL alone: `pub` the base64url uncompressed P-256 point, `sig` the
// base64url r||s, `id` the key's id.
bool standin_auth_valid(const std::string& id, const std::string& pub, const std::string& sig, const std::string& nonce);

}  // namespace peer_test
