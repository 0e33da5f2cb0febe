#include "tls/tls_config.hpp"

#include <string>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>

namespace tarnwick_core::tls {

namespace asio = boost::asio;

namespace {

std::string openssl_error_text() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown TLS library error";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

}  // namespace

Result<std::shared_ptr<TlsClientConfig>> build_tls_client_config() {
  std::shared_ptr<TlsClientConfig> config;
  try {
    config = std::make_shared<TlsClientConfig>(asio::ssl::context::tls_client);
  } catch (const boost::system::system_error& e) {
    return fail("{}", e.what());
  }
  SSL_CTX* ctx = config->native_handle();
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1) {
    return fail("{}", openssl_error_text());
  }
  // Without readable system roots the store stays empty on purpose: the handshake then fails
  // verification instead of falling back to anything weaker.
  if (SSL_CTX_set_default_verify_paths(ctx) != 1) ERR_clear_error();
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  return config;
}

Result<void> prepare_client_connection(ssl_st* connection, std::string_view host) {
  const std::string name(host);
  X509_VERIFY_PARAM* param = SSL_get0_param(connection);
  boost::system::error_code error;
  const auto address = asio::ip::make_address(name, error);
  if (!error) {
    // Certificates name addresses in their IP entries, and a server name indication must
    // not carry an address.
    if (X509_VERIFY_PARAM_set1_ip_asc(param, address.to_string().c_str()) != 1) {
      return fail("{}", openssl_error_text());
    }
  } else {
    if (SSL_set_tlsext_host_name(connection, name.c_str()) != 1) {
      return fail("{}", openssl_error_text());
    }
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size()) != 1) {
      return fail("{}", openssl_error_text());
    }
  }
  SSL_set_verify(connection, SSL_VERIFY_PEER, nullptr);
  return {};
}

}  // namespace tarnwick_core::tls
