#pragma once
// A set-up application over temporary folders, with a host stand-in, and a
// way to call a command and wait for its one reply.

#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <string>

#include "quillmate_lib/startup.h"
#include "support/test_files.h"

namespace quillmate_test {

using base_test::TempDir;
using base_test::write_file;

// An environment of fixed variables.
quillmate::Env fixed_env(std::map<std::string, std::string> vars);

class FakeHost : public quillmate::ShellHost {
 public:
  nlohmann::json last_dialog_options;
  nlohmann::json dialog_answer = nullptr;
  void open_dialog(const nlohmann::json& options, quillmate::Responder done) override {
    last_dialog_options = options;
    done(quillmate::Reply::json(dialog_answer.dump()));
  }
  void window_query(std::string_view query, quillmate::Responder done) override {
    if (query == "title") return done(quillmate::Reply::json("\"Velmaro Vantry\""));
    if (query == "inner_size") return done(quillmate::Reply::json(R"({"width":1280,"height":820})"));
    done(quillmate::Reply::json("false"));
  }
};

// The reply of one call, waited for (at most 60 s).
quillmate::Reply call(quillmate::Commands& commands, const std::string& name,
                      const nlohmann::json& args = nlohmann::json::object(), quillmate::Caller caller = {});

// Starts the application's phone link as start_phone_link does, with a fixed
// environment in place of the process's: the data folder's identity file,
// `meeting_url`, the phone app at "https://app.example.test/" and the desktop
// name "Desk".
quillmate::PeerStarter phone_link_starter(std::string meeting_url);
// Whether the link reaches its meeting point within 30 s.
bool wait_connected(const peer::Peer& link);

struct Shell {
  TempDir tmp;
  quillmate::AppContext context = quillmate::build_app_context({});
  std::unique_ptr<quillmate::App> app;
  FakeHost host;
  std::unique_ptr<quillmate::Commands> commands;

  // Set up with XDG folders inside tmp and, when given, VELMARO_DATA_DIR.
  explicit Shell(std::map<std::string, std::string> extra_env = {}, quillmate::PeerStarter start_peer = {});
  ~Shell();
  quillmate::Reply operator()(const std::string& name, const nlohmann::json& args = nlohmann::json::object(),
                              quillmate::Caller caller = {}) {
    return call(*commands, name, args, std::move(caller));
  }
};

}  // namespace quillmate_test
