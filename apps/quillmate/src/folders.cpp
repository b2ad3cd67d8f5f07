/*
 * Works out the data, cache and log folders from environment variables, following the XDG base
 * directory rules. Env is a lookup function, so a caller can pass process_env() or one of its own.
 * The paths are just computed here; no folder is made.
 */
#include "quillmate_lib/folders.h"

#include <cstdlib>

#include "base/data_dir.h"

namespace quillmate {
namespace {

namespace fs = std::filesystem;

// An empty or relative variable counts as unset, and HOME is read only then. With XDG_CACHE_HOME
// unset, HOME=/home/u and identifier "app", the cache folder is /home/u/.cache/app.
base::Result<fs::path> xdg_dir(const Env& env, const std::string& var, const char* fallback,
                               const std::string& identifier) {
  if (auto v = env(var); v && !v->empty() && fs::path(*v).is_absolute()) return fs::path(*v) / identifier;
  auto home = env("HOME");
  if (!home || home->empty() || !fs::path(*home).is_absolute())
    return base::fail("no home folder to put {} in", var);
  return fs::path(*home) / fallback / identifier;
}

}  // namespace

Env process_env() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  };
}

base::Result<AppFolders> resolve_app_folders(const Env& env, const std::string& identifier) {
  AppFolders out;
  out.data = VANTRY_TRY(xdg_dir(env, "XDG_DATA_HOME", ".local/share", identifier));
  out.cache = VANTRY_TRY(xdg_dir(env, "XDG_CACHE_HOME", ".cache", identifier));
  out.log = VANTRY_TRY(xdg_dir(env, "XDG_STATE_HOME", ".local/state", identifier));
  return out;
}

std::optional<fs::path> data_dir_override(const Env& env) {
  return base::data_dir_override(env(base::kDataDirVariable));
}

}  // namespace quillmate
