#pragma once
// CPU time and the machine's load for the timing programs.

#include <sys/resource.h>

#include <fstream>
#include <string>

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

// "load" and the 1, 5 and 15 minute load averages, printed beside each
// figure: the machine may be shared.
inline std::string load_text() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return "load " + a + " " + b + " " + c;
}

}  // namespace vantry_test
