/*
 * Takes the program from its arguments to its exit. start_program builds the app context on a
 * thread of its own, notes the program's path and starts logging; run then opens the window and
 * restarts the program if the window's status asks for it. Failures during startup or restart
 * print to stderr and end the process.
 */
#include "quillmate_lib/run.h"

#include <pthread.h>

#include <cstdio>
#include <string_view>

#include "base/log.h"
#include "quillmate_lib/startup.h"
#include "quillmate_lib/updater_plugin.h"
#include "quillmate_updater/restart.h"
#include "logging.h"
#include "window.h"

namespace quillmate {
namespace {

struct ContextJob {
  AssetTable assets;
  std::optional<AppContext> context;
  bool panicked = false;
};

void* context_thread(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  // Linux allows 15 characters plus the terminator, and this name uses all 15.
  pthread_setname_np(pthread_self(), "gen-app-context");
  // An exception that left the thread's start routine would terminate the process, so it becomes a
  // flag that the joining thread checks.
  try {
    job->context = build_app_context(job->assets);
  } catch (...) {
    job->panicked = true;
  }
  return nullptr;
}

}  // namespace

void exit_with_error(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  std::exit(1);
}

AppContext build_context_on_thread(AssetTable assets) {
  // The thread works on this local through a pointer, so the join must come before job is read or
  // goes out of scope.
  ContextJob job{assets, std::nullopt, false};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8388608);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, context_thread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) exit_with_error("unable to create thread with 8MiB stack");
  pthread_join(thread, nullptr);
  if (job.panicked || !job.context) {
    std::fprintf(stderr, "the generated application context panicked during creation\n");
    std::exit(101);
  }
  return std::move(*job.context);
}

ProgramStart start_program(AssetTable assets, bool log_to_stderr) {
  AppContext context = build_context_on_thread(assets);
  // Read before an update can replace the file under this path.
  auto program = quillmate_updater::running_program();
  auto folders = resolve_app_folders(process_env(), context.settings.identifier);
  // Logging starts even when the folders can't be resolved, just without a log folder.
  init_logging(folders ? std::optional(folders->log) : std::nullopt, context.settings.product_name, log_to_stderr);
  return {std::move(context), std::move(program)};
}

void restart_program(const base::Result<std::filesystem::path>& program, const std::function<void()>& let_go) {
  // Exits when there is no path, so *program below is read only when it holds a value.
  if (!program) exit_with_error(program.error().display());
  exit_with_error(quillmate_updater::restart(let_go, *program).display());
}

int run(int argc, char** argv, AssetTable assets) {
  bool automation = false;
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]) == "--automation") automation = true;
  ProgramStart start = start_program(assets, false);
  int status = run_window(start.context, argc, argv, automation);
  if (status != kWindowRestart) return status;
  restart_program(start.program, [] {});
}

}  // namespace quillmate
