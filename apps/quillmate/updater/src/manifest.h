#pragma once
// The release manifest: which version is out and, per platform, where its
// signed archive is. A JSON object, at most 64 KiB:
//
//   {"version": "0.1.6",                      semantic version, required
//    "notes": "What changed",                 optional text (or null)
//    "published": "2026-12-16T12:00:00Z",     optional RFC 3339 time (or null)
//    "packages": {                            required, platform -> package
//      "linux-x86_64": {"url": "https://...", the archive (tar.gz), https only
//                       "size": 1234,         its exact size in bytes
//                       "signature": "..."}}} Base64 of its minisign signature file
//
// Parsed strictly: every member has its one type, duplicate or unknown
// members are refused, texts and sizes are bounded.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "quillmate_updater/version.h"

namespace quillmate_updater {

inline constexpr std::size_t kMaxManifestBytes = 64 * 1024;
inline constexpr std::uint64_t kMaxPackageBytes = 512ull * 1024 * 1024;

struct Package {
  std::string url;
  std::uint64_t size = 0;  // 1 to kMaxPackageBytes
  std::string signature;   // the signature file's text (decoded from Base64)
};

struct Manifest {
  Version version;
  std::string version_text;
  std::optional<std::string> notes;
  std::optional<std::string> published;
  std::map<std::string, Package> packages;  // by platform, e.g. "linux-x86_64"
};

// Fails with "the release manifest is not valid: {why}".
base::Result<Manifest> parse_manifest(std::string_view text);

// The platform key of this build ("linux-x86_64", "linux-aarch64", ...).
std::string_view this_platform();

}  // namespace quillmate_updater
