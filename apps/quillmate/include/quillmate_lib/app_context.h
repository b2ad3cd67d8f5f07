#pragma once
// The application's built-in description: identity, the one window, the
// asset-protocol scope, the updater's settings, the embedded front end and
// the shell commands the page may call. Literal data; built once at start-up
// and read-only afterwards.

#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quillmate {

inline constexpr std::string_view kProductName = "Velmaro Vantry";
inline constexpr std::string_view kVersion = "0.1.5";
// Names the per-user data, cache and state folders.
inline constexpr std::string_view kIdentifier = "io.dornwick.velmaro.vantry";

// One file of the embedded front end, looked up by its path below the
// front end's root ("index.html", "assets/app.js").
struct EmbeddedAsset {
  std::string_view path;
  std::string_view bytes;
};
using AssetTable = std::span<const EmbeddedAsset>;

struct WindowSettings {
  std::string label;
  std::string start_page;
  std::string title;
  double width = 0, height = 0;          // logical pixels, content area
  double min_width = 0, min_height = 0;  // no maximum
};

struct AppSettings {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowSettings> windows;
  // Allowed paths of the asset protocol; "$APPCACHE" is the cache folder.
  std::vector<std::string> asset_scope;
  // Plugin name -> settings ("updater": endpoints, pubkey, linux options).
  std::map<std::string, nlohmann::json> plugins;
};

struct PackageDetails {
  std::string name;
  std::string version;
  std::vector<std::string> authors;
  std::string description;
  std::string package_name;
};

// What a shell command is granted for: local pages of these windows.
struct CommandGrant {
  bool local_only = true;
  std::string window;  // the one label it matches
};
// Keyed by "plugin:{component}|{command}", in byte order.
using CommandGrants = std::map<std::string, CommandGrant>;

struct AppContext {
  AppSettings settings;
  PackageDetails package;
  CommandGrants grants;
  AssetTable assets;

  const WindowSettings* window(std::string_view label) const;
  // The embedded file at `path`, or null.
  const EmbeddedAsset* asset(std::string_view path) const;
};

// Builds the context from literal data; reads nothing from disk or the
// environment. Never fails.
AppContext build_app_context(AssetTable assets);

// The folder an asset-scope entry "$APPCACHE/{folder}/**" allows, below
// `cache` ("$APPCACHE/**" is the cache folder itself). None for any other
// form, or when a part is empty, ".", "..", or holds a "*": no entry reaches
// outside the cache folder.
std::optional<std::filesystem::path> cache_scope_folder(std::string_view entry, const std::filesystem::path& cache);

// True when a shell command may run for a caller in `window`, on a local
// page or not.
bool command_allowed(const CommandGrants& grants, std::string_view name, std::string_view window, bool local);

}  // namespace quillmate
