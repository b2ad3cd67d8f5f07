#pragma once
// The window's media address: WebKitGTK's media player loads http(s), file,
// blob and data addresses only, never a custom scheme, so <audio> streams
// listening copies from here. It answers the asset protocol alone,
//   GET /<token>/asset/<path>   <path> is one percent-encoded component
// and allows exactly the window's origin through CORS.

#include <memory>
#include <string>

#include "base/error.h"
#include "quillmate_lib/loopback_http.h"
#include "quillmate_lib/startup.h"

namespace quillmate {

class MediaServer {
 public:
  // Binds 127.0.0.1 on a port the system picks; `window_origin` is the one
  // origin whose pages may read the answers.
  static base::Result<std::unique_ptr<MediaServer>> bind(App& app, std::string window_origin,
                                                         loopback::Options options = {});

  // What stream_url puts in front of an encoded path.
  std::string asset_base() const { return server_->base_url() + "asset/"; }
  // Starts the server thread "media-server".
  void serve();
  // Closes the listener and every connection and joins the thread.
  void stop() { server_->stop(); }

 private:
  MediaServer(App& app, std::unique_ptr<loopback::Server> server) : app_(app), server_(std::move(server)) {}
  App& app_;
  std::unique_ptr<loopback::Server> server_;
};

}  // namespace quillmate
