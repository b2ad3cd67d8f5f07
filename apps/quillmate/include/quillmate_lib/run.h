#pragma once
// The program's start: the context thread, logging, setup and the window.

#include <filesystem>
#include <functional>
#include <string>

#include "base/error.h"
#include "quillmate_lib/app_context.h"

namespace quillmate {

// Runs the application until it quits and returns the exit status.
//   (no flag)     the window
//   --automation  the window, open to WebDriver automation
int run(int argc, char** argv, AssetTable assets);

// What every way of running the program starts with: the context, the
// running program's path (read before an update can replace it) and logging
// (to the log folder, and to standard error too when asked).
struct ProgramStart {
  AppContext context;
  base::Result<std::filesystem::path> program;
};
ProgramStart start_program(AssetTable assets, bool log_to_stderr);

// Lets go of what `let_go` owns and starts the program again in this
// process; never returns (a failure is printed and ends the process).
[[noreturn]] void restart_program(const base::Result<std::filesystem::path>& program,
                                  const std::function<void()>& let_go);

// Prints the text on standard error and ends the process with status 1.
[[noreturn]] void exit_with_error(const std::string& text);

// Builds the context on its own thread with an 8 MiB stack and waits for it.
// A thread that cannot start ends the process with "unable to create thread
// with 8MiB stack"; a builder that throws, with exit status 101.
AppContext build_context_on_thread(AssetTable assets);

}  // namespace quillmate
