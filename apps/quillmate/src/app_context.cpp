/*
 * Builds the fixed settings the shell starts from and answers lookups on them. build_app_context
 * fills in the window, the asset scope, the updater entry and one grant per shell command;
 * command_allowed later consults those grants, and a name without one is refused.
 * cache_scope_folder turns a scope entry, such as the one set here, into a real folder once the
 * cache folder is known.
 */
#include "quillmate_lib/app_context.h"

#include <array>

#include "quillmate_updater/updater.h"

namespace quillmate {
namespace {

// One component's short command names; build_app_context joins them into the full form, such as
// "plugin:event|listen".
struct Component {
  std::string_view name;
  std::vector<std::string_view> commands;
};

// The shell commands the window "main" may call: the read-only and event
// commands of the shell's own components, the folder/file chooser, the
// restart and the whole updater. Nothing that creates, closes, moves,
// resizes or restyles a window, exits, saves, shows a message or logs.
const std::vector<Component>& granted_components() {
  // A grant only lets a call past command_allowed: a granted name that has no handler and no
  // branch in invoke_shell is still answered with "not found".
  static const std::vector<Component> components = {
      {"app",
       {"version", "name", "identifier", "bundle_type", "shell_version", "supports_multiple_windows",
        "register_listener", "remove_listener"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"image", {"new", "from_bytes", "from_path", "rgba", "size"}},
      {"menu",
       {"new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup", "create_default",
        "set_as_app_menu", "set_as_window_menu", "text", "set_text", "is_enabled", "set_enabled",
        "set_accelerator", "set_as_windows_menu", "set_as_help_menu", "is_checked", "set_checked", "set_icon"}},
      {"path",
       {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename", "is_absolute"}},
      {"resources", {"close"}},
      {"tray",
       {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title", "set_visible",
        "set_temp_dir_path", "set_icon_as_template", "set_show_menu_on_left_click", "rect"}},
      {"webview", {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"}},
      {"window",
       {"get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size", "outer_size",
        "is_fullscreen", "is_minimized", "is_maximized", "is_focused", "is_decorated", "is_resizable",
        "is_maximizable", "is_minimizable", "is_closable", "is_visible", "is_enabled", "is_always_on_top", "title",
        "current_monitor", "primary_monitor", "monitor_from_point", "available_monitors", "cursor_position",
        "theme", "activity_name", "scene_identifier", "internal_toggle_maximize"}},
      {"dialog", {"open"}},
      {"process", {"restart"}},
      {"updater", {"check", "download", "install", "download_and_install"}},
  };
  return components;
}

}  // namespace

// Matches the label exactly and gives null when there is none. The pointer aims into this
// context's own list, so it holds only while that list is unchanged.
const WindowSettings* AppContext::window(std::string_view label) const {
  for (const auto& w : settings.windows)
    if (w.label == label) return &w;
  return nullptr;
}

const EmbeddedAsset* AppContext::asset(std::string_view path) const {
  for (const auto& a : assets)
    if (a.path == path) return &a;
  return nullptr;
}

std::optional<std::filesystem::path> cache_scope_folder(std::string_view entry, const std::filesystem::path& cache) {
  constexpr std::string_view variable = "$APPCACHE";
  if (!entry.starts_with(variable)) return std::nullopt;
  entry.remove_prefix(variable.size());
  std::filesystem::path folder = cache;
  // "/part" after "/part", the last one "/**".
  while (entry.starts_with('/')) {
    entry.remove_prefix(1);
    auto end = entry.find('/');
    std::string_view part = entry.substr(0, end);
    if (end == std::string_view::npos) {
      if (part == "**") return folder;
      break;
    }
    // An empty part, a dot part or an early wildcard would not name one fixed folder below the
    // cache, so the whole entry is refused.
    if (part.empty() || part == "." || part == ".." || part.find('*') != std::string_view::npos) break;
    folder /= std::string(part);
    // Stops at the slash, not past it, since the loop needs the next part to begin with one.
    entry.remove_prefix(end);
  }
  return std::nullopt;
}

AppContext build_app_context(AssetTable assets) {
  AppContext c;
  c.settings.product_name = std::string(kProductName);
  c.settings.version = std::string(kVersion);
  c.settings.identifier = std::string(kIdentifier);
  c.settings.windows.push_back(WindowSettings{"main", "index.html", std::string(kProductName), 1280.0, 820.0,
                                              960.0, 640.0});
  c.settings.asset_scope = {"$APPCACHE/listen/**"};
  c.settings.plugins["updater"] = nlohmann::json{
      // The release manifest and the key that checks update signatures are
      // build settings of the updater; only the public key is in the tree.
      {"endpoints", nlohmann::json::array({quillmate_updater::configured_endpoint()})},
      {"pubkey", quillmate_updater::configured_pubkey()},
      {"linux", {{"installMode", "passive"}}},
  };
  c.package = PackageDetails{std::string(kProductName), std::string(kVersion), {"Ilse Varnholt"},
                             "Velmaro Vantry desktop Quillmate", "Quillmate"};
  for (const auto& component : granted_components())
    for (auto command : component.commands)
      c.grants.emplace("plugin:" + std::string(component.name) + "|" + std::string(command),
                       CommandGrant{true, "main"});
  c.assets = assets;
  return c;
}

// Refuses by default: a grant must exist, the page must be local where the grant asks for it, and
// the window label must match.
bool command_allowed(const CommandGrants& grants, std::string_view name, std::string_view window, bool local) {
  auto it = grants.find(std::string(name));
  if (it == grants.end()) return false;
  if (it->second.local_only && !local) return false;
  return it->second.window == window;
}

}  // namespace quillmate
