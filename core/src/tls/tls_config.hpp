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
#include <string>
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

// The current store, with a reference of the caller's own; null only when out of memory. It
// is built as OpenSSL's own loading builds it: every file and folder that can be read adds
// its certificates, one that cannot adds nothing and refuses nothing by itself. A bundle of
// which only some blocks can be read keeps the certificates of the others, and logs once, when
// it is read, "[tarnwick] the trust store in SSL_CERT_FILE=F holds a part that could not be
// read ({reason}) - its N other certificates are used". A file or folder the variables name
// that cannot be read, or holds no certificate, is logged once when the store is read,
// "[tarnwick] the trust store's SSL_CERT_DIR entry F could not be read: {reason}", and
// `unread`, when given, is set to those texts, "; "-joined, for a failed verification to name.
// OpenSSL's own bundle and folders, when missing, are no one's mistake and not named.
// `problem`, when given, is set only when the store holds no certificate at all, which
// refuses every call: "the trust store holds no certificate - " and the parts not read.
TrustStore system_trust_store(std::string* problem = nullptr, std::string* unread = nullptr);

using TlsClientConfig = boost::asio::ssl::context;

// Trusts what the system store holds (system_trust_store). A store that cannot be read leaves
// the configuration without roots: it is still built, and every handshake then fails
// verification, which the connection reports as the store's problem, not the server's.
Result<std::shared_ptr<TlsClientConfig>> build_tls_client_config();

// Prepares one client connection made from that configuration for `host` (a name, or an
// IPv4 or IPv6 literal without brackets): the server name indication for names, and the
// check of the certificate against the host.
Result<void> prepare_client_connection(ssl_st* connection, std::string_view host);

}  // namespace tarnwick_core::tls
