#include <cstdlib>
#include <mutex>

#include "quillmate_lib/commands.h"

// Xlib defines None, Status and Bool as macros: include it last.
#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

namespace quillmate {

std::optional<uint32_t> system_idle_seconds() {
  // One connection for the process, opened on first use; none when there is
  // no X display (Wayland-only sessions, headless hosts).
  static std::mutex lock;  // guards display
  static Display* display = nullptr;
  static bool tried = false;
  std::lock_guard guard(lock);
  if (!tried) {
    tried = true;
    const char* name = std::getenv("DISPLAY");
    if (name && *name) display = XOpenDisplay(name);
  }
  if (!display) return std::nullopt;
  XScreenSaverInfo* info = XScreenSaverAllocInfo();
  if (!info) return std::nullopt;
  std::optional<uint32_t> out;
  // The server reports the span since the last input itself.
  if (XScreenSaverQueryInfo(display, DefaultRootWindow(display), info))
    out = idle_seconds(static_cast<uint32_t>(info->idle), 0);
  XFree(info);
  return out;
}

}  // namespace quillmate
