#pragma once
// Restarting the application into the (possibly just installed) executable.

#include <filesystem>
#include <functional>

#include "base/error.h"

namespace quillmate_updater {

// Runs `shutdown`, which must close the window and let go of the core so that
// its threads have been joined, then replaces this process with `program`,
// passing the arguments this process was started with (argv[0] becomes the
// program's path) and the same environment. Descriptors above 2 are closed
// on exec. Returns only when the exec failed, with the system's error.
base::Error restart(const std::function<void()>& shutdown, const std::filesystem::path& program);

}  // namespace quillmate_updater
