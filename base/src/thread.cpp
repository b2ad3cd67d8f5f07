#include "base/thread.h"

#include <pthread.h>

#include <system_error>

namespace base {

namespace {

std::string kernel_name(const std::string& name) { return name.substr(0, 15); }

}  // namespace

void set_current_thread_name(const std::string& name) {
  pthread_setname_np(pthread_self(), kernel_name(name).c_str());
}

Result<std::thread> spawn_named(std::string name, std::function<void()> body) {
  try {
    const std::string named = kernel_name(name);
    // Named twice: by the thread before its body runs, so the body and what
    // it starts carry the name, and by the caller here, so the name holds
    // once spawn_named returns (a new thread has the caller's name until it
    // names itself). A thread already gone can't be named: nothing to do.
    std::thread thread([named, body = std::move(body)] {
      set_current_thread_name(named);
      body();
    });
    pthread_setname_np(thread.native_handle(), named.c_str());
    return thread;
  } catch (const std::system_error& e) {
    return fail(system_error(e.code()));
  }
}

}  // namespace base
