#include "quillmate_testing/test_program.h"

#include <pthread.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <string_view>

#include "quillmate_lib/peer_cell.h"
#include "quillmate_lib/run.h"
#include "quillmate_lib/startup.h"
#include "quillmate_lib/updater_plugin.h"
#include "quillmate_testing/test_host.h"

namespace quillmate {
namespace {

// What run_test_host returns when the page asked for a restart.
constexpr int kRestart = -1;

// The thread that waits for a stop signal.
pthread_t stop_waiter;

// A thread a library started as it loaded, before the signals were blocked,
// may still be the one a stop signal reaches: its default action would end
// the process there, without stopping the phone link. It is handed on.
extern "C" void hand_on_stop(int sig) { pthread_kill(stop_waiter, sig); }

// SIGINT and SIGTERM, blocked in the calling thread and so in every thread
// it starts afterwards: only the test host's wait takes them, and a stop
// that comes while the application starts waits for it.
sigset_t block_stop_signals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  stop_waiter = pthread_self();
  struct sigaction action {};
  action.sa_handler = hand_on_stop;
  action.sa_mask = signals;
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  return signals;
}

int run_test_host(const AppContext& context, App& app, const sigset_t& signals) {
  auto host = TestHost::bind(context, app);
  if (!host) exit_with_error("error while running Velmaro Vantry: " + host.error().display());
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

int run_test_program(int argc, char** argv, AssetTable assets) {
  bool test_host = false;
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]) == "--test-host") test_host = true;
  if (!test_host) return run(argc, argv, assets);

  ProgramStart start = start_program(assets, true);
  // Before setup starts any thread: a stop signal that reached one of them
  // would end the process without stopping the phone link.
  const sigset_t signals = block_stop_signals();
  SetupOptions options;
  options.start_peer = start_phone_link;
  auto app = setup_app(start.context, std::move(options));
  if (!app) exit_with_error("Failed to setup app: error encountered during setup hook: " + app.error().display());
  int status = run_test_host(start.context, **app, signals);
  if (status != kRestart) return status;
  restart_program(start.program, [&app] { app->reset(); });
}

}  // namespace quillmate
