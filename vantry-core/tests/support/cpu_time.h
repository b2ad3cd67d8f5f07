#pragma once
// CPU time for the timing programs.

#include <sys/resource.h>

namespace vantry_test {

// CPU seconds used so far by this process and its reaped children.
inline double cpu_seconds() {
  auto sum = [](int who) {
    rusage u{};
    getrusage(who, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  };
  return sum(RUSAGE_SELF) + sum(RUSAGE_CHILDREN);
}

}  // namespace vantry_test
