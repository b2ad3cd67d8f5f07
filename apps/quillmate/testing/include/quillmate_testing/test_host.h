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

#include <memory>
#include <string>

#include "base/error.h"
#include "quillmate_lib/app_context.h"
#include "quillmate_lib/commands.h"
#include "quillmate_lib/loopback_http.h"
#include "quillmate_lib/startup.h"

namespace quillmate {

class TestHost : public ShellHost {
 public:
  // Its own origin only; no CORS headers.
  using Options = loopback::Options;

  // Binds 127.0.0.1 on a port the system picks. Serves nothing until serve().
  static base::Result<std::unique_ptr<TestHost>> bind(const AppContext& context, App& app, Options options = Options());
  ~TestHost() override;

  // "http://127.0.0.1:<port>/<token>/"
  std::string base_url() const;
  // What stream_url puts in front of an encoded path.
  std::string asset_base() const { return base_url() + "asset/"; }

  // Starts the server thread "test-host"; `commands` must outlive the host.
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
