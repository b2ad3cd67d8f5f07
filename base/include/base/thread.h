#pragma once
// Named threads. Names longer than 15 bytes are cut (the kernel's limit).

#include <functional>
#include <string>
#include <thread>

#include "base/error.h"

namespace base {

void set_current_thread_name(const std::string& name);

// Starts a thread named `name` that runs `body`: the name is the thread's
// from before `body` runs, and anyone who lists the process's threads once
// spawn_named has returned sees it. A failure to start carries the
// system's error.
Result<std::thread> spawn_named(std::string name, std::function<void()> body);

}  // namespace base
