// The one TLS client configuration for connections to our own infrastructure (the control
// channel and the relay): the operating system's trust store, TLS 1.2 and 1.3, and the
// server's name checked against its certificate. Callers build a fresh configuration for
// every connection attempt.
//
// The trust store is the system's as OpenSSL reads it: the bundle SSL_CERT_FILE names (else
// OpenSSL's own) and the hashed folders of SSL_CERT_DIR (else OpenSSL's own). These
// connections and every HTTPS request verify against this one store, so a server with a
// private CA is trusted everywhere or nowhere. Reading a bundle takes tens of milliseconds, so
// it is read once and again only when the variables or the files and folders they name
// change: a stat of each per call, made by whoever prepares a connection, never on the
// thread that drives every transfer.
#pragma once

#include <memory>
#include <string_view>

#include "util/result.hpp"

namespace boost::asio::ssl {
class context;
}
struct ssl_st;
struct x509_store_st;

namespace tarnwick_core::tls {

struct TrustStoreFree {
  void operator()(x509_store_st* store) const;
};
using TrustStore = std::unique_ptr<x509_store_st, TrustStoreFree>;

// The current store, with a reference of the caller's own; null only when out of memory. A
// bundle that cannot be read leaves the store without it: handshakes then fail verification.
TrustStore system_trust_store();

using TlsClientConfig = boost::asio::ssl::context;

// Trusts what the system store holds (system_trust_store). A store that cannot be read leaves
// the configuration without roots: it is still built, and every handshake then fails
// verification.
Result<std::shared_ptr<TlsClientConfig>> build_tls_client_config();

// Prepares one client connection made from that configuration for `host` (a name, or an
// IPv4 or IPv6 literal without brackets): the server name indication for names, and the
// check of the certificate against the host.
Result<void> prepare_client_connection(ssl_st* connection, std::string_view host);

}  // namespace tarnwick_core::tls
