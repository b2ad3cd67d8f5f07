#pragma once
// The per-user folders of the application, after the XDG conventions:
// data under $XDG_DATA_HOME, cache under $XDG_CACHE_HOME, the log under
// $XDG_STATE_HOME, each in a folder named after the identifier.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/error.h"

namespace quillmate {

// Reads an environment variable; none when unset.
using Env = std::function<std::optional<std::string>(const std::string& name)>;
Env process_env();

struct AppFolders {
  std::filesystem::path data;
  std::filesystem::path cache;
  std::filesystem::path log;
};

// A relative or empty XDG variable is ignored (the default under $HOME is
// used). Fails with "no home folder to put {} in" without a usable $HOME.
base::Result<AppFolders> resolve_app_folders(const Env& env, const std::string& identifier);

// VELMARO_DATA_DIR when it is set and not empty (base::data_dir_override).
std::optional<std::filesystem::path> data_dir_override(const Env& env);

}  // namespace quillmate
