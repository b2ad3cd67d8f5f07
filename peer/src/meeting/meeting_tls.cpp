/*
 * Builds the client's TLS context: the version floor first, then the built-in roots, then the
 * extra ones; a failure in any of these steps gives null, not a half-configured context.
 */
#include <openssl/ssl.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl/context.hpp>

#include "meeting/meeting.h"
#include "meeting/meeting_roots.h"

namespace peer {

std::shared_ptr<boost::asio::ssl::context> meeting_tls_config(const MeetingOptions& options) {
  namespace ssl = boost::asio::ssl;
  auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
  if (SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION) != 1) return nullptr;
  boost::system::error_code ec;
  context->add_certificate_authority(boost::asio::buffer(kMeetingRootsPem.data(), kMeetingRootsPem.size()), ec);
  if (ec) return nullptr;
  for (const std::string& pem : options.extra_roots_pem) {
    context->add_certificate_authority(boost::asio::buffer(pem.data(), pem.size()), ec);
    if (ec) return nullptr;
  }
  // On a client, verify_peer makes the handshake fail when the chain doesn't verify; OpenSSL
  // ignores the second flag there.
  context->set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert);
  return context;
}

}  // namespace peer
