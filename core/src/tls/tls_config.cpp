#include "tls/tls_config.hpp"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>

#include "config/log.hpp"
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
  std::string problem;          // under `mutex`
  std::string unread;           // under `mutex`
};

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};

// What one PEM block of a bundle adds: a certificate (true), a CRL or nothing (false); an
// error's reason when it does not parse.
Result<bool> add_block(X509_STORE* store, std::string_view name, const unsigned char* data,
                       long length) {
  const bool trusted = name == "TRUSTED CERTIFICATE";
  if (trusted || name == "CERTIFICATE" || name == "X509 CERTIFICATE") {
    X509* cert = trusted ? d2i_X509_AUX(nullptr, &data, length) : d2i_X509(nullptr, &data, length);
    if (cert == nullptr) return fail("{}", openssl_error_text());
    const int added = X509_STORE_add_cert(store, cert);
    X509_free(cert);
    if (added != 1) return fail("{}", openssl_error_text());
    return true;
  }
  if (name == "X509 CRL") {
    X509_CRL* crl = d2i_X509_CRL(nullptr, &data, length);
    if (crl == nullptr) return fail("{}", openssl_error_text());
    X509_STORE_add_crl(store, crl);
    X509_CRL_free(crl);
  }
  return false;
}

struct BundleRead {
  bool opened = false;
  std::string open_error;  // why the file could not be opened
  int certificates = 0;
  std::string bad_block;  // why the first block that did not parse did not
};

// The certificates and CRLs of a PEM bundle, block by block: unlike OpenSSL's loading of a
// whole file, one broken block does not cost the others.
BundleRead read_bundle(X509_STORE* store, const std::string& path) {
  BundleRead got;
  errno = 0;
  const std::unique_ptr<BIO, BioFree> bio(BIO_new_file(path.c_str(), "r"));
  if (!bio) {
    got.open_error = errno != 0 ? std::strerror(errno) : openssl_error_text();
    ERR_clear_error();
    return got;
  }
  got.opened = true;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    const long before = BIO_tell(bio.get());
    if (PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1) {
      const unsigned long code = ERR_peek_last_error();
      if (ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE) {
        ERR_clear_error();
        break;
      }
      const std::string why = openssl_error_text();
      if (got.bad_block.empty()) got.bad_block = why;
      if (BIO_tell(bio.get()) == before) break;
      continue;
    }
    const Result<bool> added = add_block(store, name, data, length);
    if (added && *added) ++got.certificates;
    if (!added && got.bad_block.empty()) got.bad_block = added.error();
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  return got;
}

// How many certificates a hashed folder holds ("0a1b2c3d.0"), or why it cannot be read.
Result<int> hashed_certificates(const std::string& folder) {
  std::error_code error;
  std::filesystem::directory_iterator it(folder, error);
  if (error) return fail("{}", error.message());
  int count = 0;
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    const bool hashed = name.size() > 9 && name[8] == '.' &&
                        name.find_first_not_of("0123456789abcdef") == 8 &&
                        name.find_first_not_of("0123456789", 9) == std::string::npos;
    if (hashed) ++count;
  }
  return count;
}

// "the trust store's SSL_CERT_DIR entry F could not be read: REASON".
std::string unread_part(const char* variable, std::string_view entry, std::string_view reason) {
  return fmt::format("the trust store's {} entry {} could not be read: {}", variable, entry,
                     reason);
}

// A store as OpenSSL's default paths make it (the bundle, the hashed folders and the default
// store URI), with the bundle read block by block. As there, a file or folder that cannot be
// read adds nothing and costs the others nothing; each one the variables name is logged once
// here and kept in `unread`. Only a store without a single certificate is a `problem`.
X509_STORE* load_store(std::string& problem, std::string& unread) {
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) return nullptr;
  std::vector<std::string> parts;
  int certificates = 0;
  const char* file_env = X509_get_default_cert_file_env();
  const char* named_file = ::secure_getenv(file_env);
  const std::string file = named_file != nullptr ? named_file : X509_get_default_cert_file();
  const BundleRead bundle = read_bundle(store, file);
  certificates += bundle.certificates;
  if (bundle.certificates == 0 && named_file != nullptr) {
    parts.push_back(
        unread_part(file_env, file, bundle.opened ? "no certificate in it" : bundle.open_error));
  } else if (bundle.certificates > 0 && !bundle.bad_block.empty()) {
    log_line(
        "[tarnwick] the trust store in {} holds a part that could not be read ({}) - its {} "
        "other certificates are used",
        named_file != nullptr ? fmt::format("{}={}", file_env, file) : file, bundle.bad_block,
        bundle.certificates);
  }
  if (X509_LOOKUP* folders = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir()))
    X509_LOOKUP_add_dir(folders, nullptr, X509_FILETYPE_DEFAULT);
  if (X509_LOOKUP* uris = X509_STORE_add_lookup(store, X509_LOOKUP_store()))
    X509_LOOKUP_add_store(uris, nullptr);
  ERR_clear_error();
  const char* dir_env = X509_get_default_cert_dir_env();
  const char* named_dirs = ::secure_getenv(dir_env);
  const std::string_view list = named_dirs != nullptr ? named_dirs : X509_get_default_cert_dir();
  std::size_t at = 0;
  while (at <= list.size()) {
    const std::size_t end = std::min(list.find(':', at), list.size());
    const std::string folder(list.substr(at, end - at));
    at = end + 1;
    if (folder.empty()) continue;
    const Result<int> held = hashed_certificates(folder);
    if (held) certificates += *held;
    // OpenSSL's own folder, when missing, is no one's mistake.
    if (named_dirs != nullptr && (!held || *held == 0))
      parts.push_back(unread_part(dir_env, folder, held ? "no certificate in it" : held.error()));
  }
  for (const std::string& part : parts) {
    log_line("[tarnwick] {}", part);
    unread += unread.empty() ? part : "; " + part;
  }
  if (certificates == 0) {
    problem = unread.empty() ? std::string("the trust store holds no certificate")
                             : fmt::format("the trust store holds no certificate - {}", unread);
  }
  return store;
}

}  // namespace

void TrustStoreFree::operator()(x509_store_st* store) const {
  X509_STORE_free(store);
}

TrustStore system_trust_store(std::string* problem, std::string* unread) {
  static auto* cache = new Cache;  // NOLINT: lives for the process, transfers may outlive main
  std::vector<Seen> now = sources();
  std::lock_guard lock(cache->mutex);
  if (cache->store == nullptr || now != cache->sources) {
    std::string found;
    std::string parts;
    X509_STORE* fresh = load_store(found, parts);
    if (fresh == nullptr) return nullptr;
    X509_STORE_free(cache->store);
    cache->store = fresh;
    cache->sources = std::move(now);
    cache->problem = std::move(found);
    cache->unread = std::move(parts);
  }
  if (problem != nullptr) *problem = cache->problem;
  if (unread != nullptr) *unread = cache->unread;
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
