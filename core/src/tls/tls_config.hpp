// The one TLS client configuration for connections to our own infrastructure (the control
// channel and the relay): the operating system's trust store, TLS 1.2 and 1.3, and the
// server's name checked against its certificate. Callers build a fresh configuration for
// every connection attempt.
#pragma once

#include <memory>
#include <string_view>

#include "util/result.hpp"

namespace boost::asio::ssl {
class context;
}
struct ssl_st;

namespace tarnwick_core::tls {

using TlsClientConfig = boost::asio::ssl::context;

// Trusts what the system store holds (OpenSSL's default paths, so SSL_CERT_FILE and
// SSL_CERT_DIR apply). A store that cannot be read leaves the configuration without roots:
// it is still built, and every handshake then fails verification.
Result<std::shared_ptr<TlsClientConfig>> build_tls_client_config();

// Prepares one client connection made from that configuration for `host` (a name, or an
// IPv4 or IPv6 literal without brackets): the server name indication for names, and the
// check of the certificate against the host.
Result<void> prepare_client_connection(ssl_st* connection, std::string_view host);

}  // namespace tarnwick_core::tls
