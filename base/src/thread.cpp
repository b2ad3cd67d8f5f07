#include "base/thread.h"

#include <pthread.h>

#include <system_error>

namespace base {

void set_current_thread_name(const std::string& name) {
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

Result<std::thread> spawn_named(std::string name, std::function<void()> body) {
  try {
    return std::thread([name = std::move(name), body = std::move(body)] {
      set_current_thread_name(name);
      body();
    });
  } catch (const std::system_error& e) {
    return fail(system_error(e.code()));
  }
}

}  // namespace base
