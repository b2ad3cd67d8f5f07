#include "window.h"

#include <cstdio>
#include <cstdlib>

namespace quillmate {

int run_window(const AppContext&, int, char**, bool) {
  std::fprintf(stderr, "the window is not part of this build yet; start with --test-host\n");
  return 1;
}

}  // namespace quillmate
