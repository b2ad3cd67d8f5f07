/*
 * Builds the phone link's settings from the environment, the data folder and the machine's host
 * name. The environment and host name are read through callables handed in; the short overloads
 * plug in the real system ones. The two URLs and the desktop name fall back to built-in values, so
 * a bare environment still gives complete settings.
 */
#include "peer/config.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "base/data_dir.h"
#include "base/text.h"
#include "text.h"

namespace peer {

namespace {

std::optional<std::string> system_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> system_host_name() {
  char buf[HOST_NAME_MAX + 1] = {};
  // One byte less than the zeroed buffer is offered, so the text ends in a zero even if the name
  // is cut off.
  if (::gethostname(buf, sizeof buf - 1) != 0) return std::nullopt;
  return std::string(buf);
}

// A value that isn't valid UTF-8 counts as unset, so the caller's fallback applies; an empty value
// still counts as set.
std::optional<std::string> unicode_env(const PeerConfig::Environment& env, const char* name) {
  auto v = env(name);
  if (!v || first_invalid_utf8(*v)) return std::nullopt;
  return v;
}

}  // namespace

std::string default_desktop_name(const PeerConfig::Environment& env, const PeerConfig::HostName& host) {
  for (const char* name : {"COMPUTERNAME", "HOSTNAME"}) {
    if (auto v = unicode_env(env, name)) {
      // A name of nothing but white space is passed over for the next source.
      const std::string_view trimmed = base::text::trim_white_space(*v);
      if (!trimmed.empty()) return std::string(trimmed);
    }
  }
  // Linux shells keep HOSTNAME to themselves: ask the system.
  if (auto h = host(); h && !first_invalid_utf8(*h)) {
    const std::string_view trimmed = base::text::trim_white_space(*h);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return "Vantry";
}

std::string default_desktop_name() { return default_desktop_name(system_env, system_host_name); }

PeerConfig PeerConfig::from_env(const std::filesystem::path& data_dir, const Environment& env, const HostName& host) {
  PeerConfig c;
  c.identity_store = base::data_dir_override(env(base::kDataDirVariable)) ? IdentityStore::file(data_dir / "identity.key") : IdentityStore::keychain();
  c.data_dir = data_dir;
  c.meeting_url = unicode_env(env, "VELMARO_MEETING_URL").value_or(kDefaultMeetingUrl);
  c.app_url = unicode_env(env, "VELMARO_APP_URL").value_or(kDefaultAppUrl);
  c.vantry_name = default_desktop_name(env, host);
  return c;
}

PeerConfig PeerConfig::from_env(const std::filesystem::path& data_dir) {
  return from_env(data_dir, system_env, system_host_name);
}

}  // namespace peer
