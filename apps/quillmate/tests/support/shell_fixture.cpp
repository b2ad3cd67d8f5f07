/*
 * Builds a complete application over temporary folders and turns its callback-style commands into
 * blocking calls. The Shell constructor merges the caller's variables into a private environment,
 * runs set-up with it and puts the commands on top; call() then waits for the one reply. The phone
 * link helpers start a real link with fixed settings and wait until it is connected.
 */
#include "support/shell_fixture.h"

#include <stdexcept>

#include <gtest/gtest.h>

#include "peer/runtime.h"

namespace quillmate_test {

quillmate::Env fixed_env(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    // A missing name gives nullopt, but a variable set to "" comes back as an empty string, so
    // tests can tell the two apart.
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

quillmate::PeerStarter phone_link_starter(std::string meeting_url) {
  return [meeting_url](const std::filesystem::path& data_dir, const vantry_core::Vantry& core) {
    const std::map<std::string, std::string> env = {{"VELMARO_DATA_DIR", data_dir.string()},
                                                    {"VELMARO_MEETING_URL", meeting_url},
                                                    {"VELMARO_APP_URL", "https://app.example.test/"},
                                                    {"COMPUTERNAME", "Desk"}};
    const auto read = [env](const char* name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    const auto no_host = []() -> std::optional<std::string> { return std::nullopt; };
    return peer::start_peer_thread(peer::PeerConfig::from_env(data_dir, read, no_host),
                                   peer::core_library_provider(core));
  };
}

bool wait_connected(const peer::Peer& link) {
  auto events = link.subscribe();  // before the look, so no change is missed
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  peer::PeerEvent event;
  // An event only wakes the loop; the status itself is read again each time. The deadline covers
  // the whole wait, and a channel that ends also gives false.
  while (link.status().meeting != peer::MeetingState::Connected)
    if (events.recv_until(until, event) != base::RecvStatus::Ok) return false;
  return true;
}

quillmate::Reply call(quillmate::Commands& commands, const std::string& name, const nlohmann::json& args,
                      quillmate::Caller caller) {
  // Shared with the callback because a reply may still come after this function has given up
  // waiting.
  auto done = std::make_shared<std::promise<quillmate::Reply>>();
  auto answered = std::make_shared<std::atomic<int>>(0);
  commands.invoke(name, args, caller, [done, answered](quillmate::Reply r) {
    // A promise takes one value and throws on a second, so a repeated answer is turned into a test
    // failure instead.
    if (answered->fetch_add(1) == 0) done->set_value(std::move(r));
    else ADD_FAILURE() << "answered twice";
  });
  auto f = done->get_future();
  if (f.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
    return quillmate::Reply::error("no answer");
  return f.get();
}

Shell::Shell(std::map<std::string, std::string> extra_env, quillmate::PeerStarter start_peer) {
  std::map<std::string, std::string> env = {{"HOME", (tmp / "home").string()},
                                            {"XDG_DATA_HOME", (tmp / "xdg-data").string()},
                                            {"XDG_CACHE_HOME", (tmp / "xdg-cache").string()},
                                            {"XDG_STATE_HOME", (tmp / "xdg-state").string()}};
  // Applied last, so a caller can replace the defaults as well as add to them.
  for (auto& [k, v] : extra_env) env[k] = v;
  quillmate::SetupOptions options;
  options.env = fixed_env(env);
  options.start_peer = std::move(start_peer);
  auto made = quillmate::setup_app(context, std::move(options));
  if (!made) throw std::runtime_error(made.error().display());
  app = std::move(*made);
  commands = std::make_unique<quillmate::Commands>(context, app->state, host, app->pool, "test://asset/");
}

Shell::~Shell() {
  // The commands were built over the application's state and pool, so they go first.
  commands.reset();
  app.reset();
}

}  // namespace quillmate_test
