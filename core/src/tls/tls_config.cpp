#include "tls/tls_config.hpp"

#include <stdlib.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>

#include "util/files.hpp"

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

// What a file or folder of the store looked like when it was read. Replacing a file, rewriting
// it and adding to a folder all show in its stamp.
struct Seen {
  std::string path;
  FileStamp stamp;
  bool operator==(const Seen& o) const { return path == o.path && stamp == o.stamp; }
};

Seen seen(std::string path) {
  FileStamp stamp = file_stamp(path);
  return Seen{std::move(path), stamp};
}

// The bundle and folders OpenSSL's default paths stand for now. OpenSSL reads the variables
// with secure_getenv, so a program with raised privileges ignores them here as there.
std::vector<Seen> sources() {
  std::vector<Seen> out;
  const char* file = ::secure_getenv(X509_get_default_cert_file_env());
  out.push_back(seen(file != nullptr ? file : X509_get_default_cert_file()));
  const char* dirs = ::secure_getenv(X509_get_default_cert_dir_env());
  const std::string_view list = dirs != nullptr ? dirs : X509_get_default_cert_dir();
  std::size_t at = 0;
  while (at <= list.size()) {
    const std::size_t end = std::min(list.find(':', at), list.size());
    if (end > at) out.push_back(seen(std::string(list.substr(at, end - at))));
    at = end + 1;
  }
  return out;
}

struct Cache {
  std::mutex mutex;
  std::vector<Seen> sources;    // under `mutex`
  X509_STORE* store = nullptr;  // under `mutex`; one reference of the cache's own
};

}  // namespace

void TrustStoreFree::operator()(x509_store_st* store) const {
  X509_STORE_free(store);
}

TrustStore system_trust_store() {
  static auto* cache = new Cache;  // NOLINT: lives for the process, transfers may outlive main
  std::vector<Seen> now = sources();
  std::lock_guard lock(cache->mutex);
  if (cache->store == nullptr || now != cache->sources) {
    X509_STORE* fresh = X509_STORE_new();
    if (fresh == nullptr) return nullptr;
    // Exactly what SSL_CTX_set_default_verify_paths would add to a connection's own store; a
    // bundle that cannot be read is left out, and its errors with it.
    if (X509_STORE_set_default_paths(fresh) != 1) ERR_clear_error();
    X509_STORE_free(cache->store);
    cache->store = fresh;
    cache->sources = std::move(now);
  }
  if (X509_STORE_up_ref(cache->store) != 1) return nullptr;
  return TrustStore(cache->store);
}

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
  if (const TrustStore store = system_trust_store()) SSL_CTX_set1_cert_store(ctx, store.get());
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
