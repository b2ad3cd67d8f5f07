#pragma once
// The program's start: the context thread, logging, setup and one host.

#include "quillmate_lib/app_context.h"

namespace quillmate {

// Runs the application until it quits and returns the exit status.
//   (no flag)     the window
//   --test-host   the loopback test host (no window, no display needed)
//   --automation  the window, open to WebDriver automation
int run(int argc, char** argv, AssetTable assets);

// Builds the context on its own thread with an 8 MiB stack and waits for it.
// A thread that cannot start ends the process with "unable to create thread
// with 8MiB stack"; a builder that throws, with exit status 101.
AppContext build_context_on_thread(AssetTable assets);

}  // namespace quillmate
