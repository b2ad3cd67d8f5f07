#pragma once
// The phone link's configuration, taken from the environment.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "peer/identity.h"

namespace peer {

// The built-in addresses, used when the environment names none.
inline constexpr const char* kDefaultMeetingUrl = "wss://meet.velmaro.com";
inline constexpr const char* kDefaultAppUrl = "https://phone.velmaro.com";

struct PeerConfig {
  IdentityStore identity_store;
  std::filesystem::path data_dir;
  std::string meeting_url;
  std::string app_url;
  std::string vantry_name;
  std::chrono::milliseconds pairing_code_ttl{300'000};
  std::chrono::milliseconds pair_request_ttl{120'000};
  std::chrono::milliseconds reconnect_initial{1'000};
  std::chrono::milliseconds reconnect_max{30'000};
  std::chrono::milliseconds ping_interval{25'000};
  // Also bind a UDP socket on 127.0.0.1 (tests and local development).
  bool bind_loopback = false;

  // The raw bytes of an environment variable, none when it is not set.
  using Environment = std::function<std::optional<std::string>(const char* name)>;
  // The system's host name, none when it has none.
  using HostName = std::function<std::optional<std::string>()>;

  // Never fails. VELMARO_DATA_DIR set and not empty (base::data_dir_override,
  // the shell's rule) selects the file "identity.key" in `data_dir`; VELMARO_MEETING_URL and
  // VELMARO_APP_URL are taken unchanged when they are valid UTF-8.
  static PeerConfig from_env(const std::filesystem::path& data_dir);
  static PeerConfig from_env(const std::filesystem::path& data_dir, const Environment& env, const HostName& host);
};

// COMPUTERNAME, then HOSTNAME, then the system's host name: the first that is
// valid UTF-8 and not empty once Unicode white space is trimmed; else
// "Vantry". Never fails.
std::string default_desktop_name();
std::string default_desktop_name(const PeerConfig::Environment& env, const PeerConfig::HostName& host);

}  // namespace peer
