#pragma once
// Named threads. Names longer than 15 bytes are cut (the kernel's limit).

#include <functional>
#include <string>
#include <thread>

#include "base/error.h"

namespace base {

void set_current_thread_name(const std::string& name);

// Starts a thread that names itself `name` and runs `body`; a failure to
// start carries the system's error.
Result<std::thread> spawn_named(std::string name, std::function<void()> body);

}  // namespace base
