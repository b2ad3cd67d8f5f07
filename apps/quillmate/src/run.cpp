#include "quillmate_lib/run.h"

#include <pthread.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string_view>

#include "base/log.h"
#include "quillmate_lib/startup.h"
#include "quillmate_lib/test_host.h"
#include "quillmate_lib/updater_plugin.h"
#include "quillmate_updater/restart.h"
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
  pthread_setname_np(pthread_self(), "gen-app-context");
  try {
    job->context = build_app_context(job->assets);
  } catch (...) {
    job->panicked = true;
  }
  return nullptr;
}

[[noreturn]] void stop(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  std::exit(1);
}

// What run_test_host returns when the page asked for a restart.
constexpr int kRestart = -1;

// SIGINT and SIGTERM, blocked in the calling thread and so in every thread
// it starts afterwards: only the test host's wait takes them, and a stop
// that comes while the application starts waits for it.
sigset_t block_stop_signals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  return signals;
}

int run_test_host(const AppContext& context, App& app, const sigset_t& signals) {
  auto host = TestHost::bind(context, app);
  if (!host) stop("error while running Velmaro Vantry: " + host.error().display());
  Commands commands(context, app.state, **host, app.pool, (*host)->asset_base());
  std::atomic<bool> restart{false};
  // Ends the signal wait below; the caller then lets go of the App and restarts.
  pthread_t waiter = pthread_self();
  wire_plugins(context, app, commands, [&restart, waiter] {
    restart = true;
    pthread_kill(waiter, SIGTERM);
  });
  (*host)->serve(&commands);
  std::printf("QUILLMATE_TEST_HOST %s\n", (*host)->base_url().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&signals, &sig);
  (*host)->stop();
  return restart ? kRestart : 0;
}

}  // namespace

AppContext build_context_on_thread(AssetTable assets) {
  ContextJob job{assets, std::nullopt, false};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8388608);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, context_thread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) stop("unable to create thread with 8MiB stack");
  pthread_join(thread, nullptr);
  if (job.panicked || !job.context) {
    std::fprintf(stderr, "the generated application context panicked during creation\n");
    std::exit(101);
  }
  return std::move(*job.context);
}

int run(int argc, char** argv, AssetTable assets) {
  bool test_host = false, automation = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--test-host") test_host = true;
    else if (a == "--automation") automation = true;
  }
  AppContext context = build_context_on_thread(assets);
  // Read before an update can replace the file under this path.
  auto program = quillmate_updater::running_program();
  auto folders = resolve_app_folders(process_env(), context.settings.identifier);
  init_logging(folders ? std::optional(folders->log) : std::nullopt, context.settings.product_name, test_host);

  if (test_host) {
    // Before setup starts any thread: a stop signal that reached one of
    // them would end the process without stopping the phone link.
    const sigset_t signals = block_stop_signals();
    SetupOptions options;
    options.start_peer = start_phone_link;
    auto app = setup_app(context, std::move(options));
    if (!app) stop("Failed to setup app: error encountered during setup hook: " + app.error().display());
    int status = run_test_host(context, **app, signals);
    if (status != kRestart) return status;
    if (!program) stop(program.error().display());
    stop(quillmate_updater::restart([&app] { app->reset(); }, *program).display());
  }
  int status = run_window(context, argc, argv, automation);
  if (status != kWindowRestart) return status;
  if (!program) stop(program.error().display());
  stop(quillmate_updater::restart([] {}, *program).display());
}

}  // namespace quillmate
