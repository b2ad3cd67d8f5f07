#pragma once
// The loopback test host: the page, the asset protocol and the command
// layer over HTTP and one WebSocket on 127.0.0.1, for end-to-end tests in a
// headless browser. Started only by an explicit flag. Every path begins with
// a random 128-bit token; Host and Origin are checked; no CORS headers.
//
//   GET  /<token>/<file>          embedded front end ("/<token>/" is index.html)
//   GET  /<token>/asset/<path>    asset protocol; <path> is one percent-encoded component
//   WS   /<token>/ipc             {"id","cmd","args"} -> {"id","ok"} | {"id","err"};
//                                 events {"event","payload"} for listened names
//   POST /<token>/test/dialog     JSON body: the next folder-dialog answer
//
// The window runs an assets-only instance as its media address: WebKitGTK's
// media player loads http(s), file, blob and data addresses only, never a
// custom scheme, so <audio> streams listening copies from here. That
// instance answers the asset protocol alone and allows exactly the window's
// origin through CORS.

#include <chrono>
#include <memory>
#include <string>

#include "base/error.h"
#include "quillmate_lib/app_context.h"
#include "quillmate_lib/commands.h"
#include "quillmate_lib/startup.h"

namespace quillmate {

struct TestHostOptions {
  bool assets_only = false;
  std::string cors_origin;  // assets only: the one origin allowed to read
  // Connections served at once; more wait in the listen backlog.
  size_t max_connections = 64;
  // A request (or the next one on a kept-alive connection) must arrive
  // whole within this; a response that makes no progress for this long, or
  // a socket that answers no ping for it, is closed.
  std::chrono::milliseconds request_timeout{15000};
  // After a failed accept (out of descriptors, say) the listener waits this
  // long and accepts again.
  std::chrono::milliseconds accept_pause{100};
};

class TestHost : public ShellHost {
 public:
  using Options = TestHostOptions;

  // Binds 127.0.0.1 on a port the system picks. Serves nothing until serve().
  static base::Result<std::unique_ptr<TestHost>> bind(const AppContext& context, App& app, Options options = Options());
  ~TestHost() override;

  // "http://127.0.0.1:<port>/<token>/"
  std::string base_url() const;
  // What stream_url puts in front of an encoded path.
  std::string asset_base() const { return base_url() + "asset/"; }

  // Starts the server thread; `commands` (none when assets only) must
  // outlive the host.
  void serve(Commands* commands);
  // Closes the listener and every connection and joins the thread.
  void stop();

  void open_dialog(const nlohmann::json& options, Responder done) override;
  void window_query(std::string_view query, Responder done) override;

 public:
  struct Impl;  // the server's state, shared with its connections

 private:
  explicit TestHost(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillmate
