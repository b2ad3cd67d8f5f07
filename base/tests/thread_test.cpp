#include "base/thread.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <future>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace {

std::string name_of(pthread_t thread) {
  char name[16] = {};
  if (pthread_getname_np(thread, name, sizeof name) != 0) return "(unreadable)";
  return name;
}

// Tests count a program's threads by name as soon as they are started: the
// name must be there when spawn_named returns, not once the new thread gets
// to run. Many threads, so that one the scheduler starts late shows.
TEST(SpawnNamed, TheNameIsSetWhenItReturnsAndBeforeTheBodyRuns) {
  std::promise<void> go;
  std::shared_future<void> started = go.get_future().share();
  std::vector<std::thread> threads;
  std::vector<std::promise<std::string>> seen_inside(64);
  std::vector<std::string> seen_outside;
  for (size_t i = 0; i < seen_inside.size(); ++i) {
    auto thread = base::spawn_named(fmt::format("named-{}-and-cut-here", i), [&, i] {
      seen_inside[i].set_value(name_of(pthread_self()));
      started.wait();
    });
    ASSERT_TRUE(thread) << thread.error().display();
    seen_outside.push_back(name_of(thread->native_handle()));
    threads.push_back(std::move(*thread));
  }
  go.set_value();
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < seen_inside.size(); ++i) {
    const std::string expected = fmt::format("named-{}-and-cut-here", i).substr(0, 15);
    EXPECT_EQ(seen_outside[i], expected) << "as spawn_named returned";
    EXPECT_EQ(seen_inside[i].get_future().get(), expected) << "as the body started";
  }
}

}  // namespace
