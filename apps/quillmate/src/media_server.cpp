/*
 * Binds a loopback HTTP server that allows one window origin, then routes its requests: paths
 * under asset/ go to the connection's asset reply along with the app's scope, and other paths get
 * a plain not-found answer.
 */
#include "media_server.h"

namespace quillmate {

namespace http = loopback::http;

base::Result<std::unique_ptr<MediaServer>> MediaServer::bind(App& app, std::string window_origin,
                                                             loopback::Options options) {
  options.cors_origin = std::move(window_origin);
  auto server = VANTRY_TRY(loopback::Server::bind(std::move(options)));
  return std::unique_ptr<MediaServer>(new MediaServer(app, std::move(server)));
}

void MediaServer::serve() {
  server_->serve(
      [this](loopback::Connection& c, std::string_view rest, loopback::Request& req) {
        if (!rest.starts_with("asset/")) return c.plain(http::status::not_found, "not found", req);
        if (req.method() == http::verb::options) return c.preflight(req);
        if (req.method() != http::verb::get) return c.plain(http::status::method_not_allowed, "GET only", req);
        // Drops the six characters of "asset/", so asset/a%2Fb passes on a%2Fb, still encoded.
        c.asset(rest.substr(6), req, app_.scope);
      },
      "media-server");
}

}  // namespace quillmate
