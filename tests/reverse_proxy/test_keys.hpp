// Ed25519 door keys and door tokens minted with OpenSSL, and real TLS ClientHellos, for the
// gateway's tests.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/evp.h>
#include <openssl/ssl.h>

#include "util/base64.hpp"

namespace tarnwick_test {

// Each object generates its own key pair, so a token verifies only against the public key of the
// object that minted it. The private half stays in key_, whose unique_ptr makes the class movable
// but not copyable.
class DoorKey {
 public:
  DoorKey() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY* key = nullptr;
    EVP_PKEY_keygen(ctx, &key);
    EVP_PKEY_CTX_free(ctx);
    // key_ takes ownership of the generated key; the context was needed only for generation and is
    // already freed.
    key_.reset(key);
  }

  std::vector<std::uint8_t> public_bytes() const {
    // A raw Ed25519 public key is 32 bytes. n passes the capacity in and receives the length
    // written.
    std::vector<std::uint8_t> out(32);
    std::size_t n = out.size();
    EVP_PKEY_get_raw_public_key(key_.get(), out.data(), &n);
    return out;
  }
  std::string public_b64url() const { return tarnwick_core::base64url_encode(public_bytes()); }
  std::string public_b64() const { return tarnwick_core::base64_encode(public_bytes()); }

  std::vector<std::uint8_t> sign(std::string_view message) const {
    std::vector<std::uint8_t> signature(64);
    std::size_t n = signature.size();
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    // The digest is null because Ed25519 does its own hashing; for the same reason the message is
    // signed in one call, not fed in pieces.
    EVP_DigestSignInit(md, nullptr, nullptr, nullptr, key_.get());
    EVP_DigestSign(md, signature.data(), &n, reinterpret_cast<const unsigned char*>(message.data()),
                   message.size());
    EVP_MD_CTX_free(md);
    return signature;
  }

  // "twd1." payload "." signature over the JSON claims text as given.
  std::string token(std::string_view claims_json) const {
    // The signature covers this encoded text, prefix included, not the raw JSON, so a verifier
    // must check the exact characters before the last dot.
    const std::string head =
        "twd1." +
        tarnwick_core::base64url_encode(
            {reinterpret_cast<const std::uint8_t*>(claims_json.data()), claims_json.size()});
    return head + "." + tarnwick_core::base64url_encode(sign(head));
  }

 private:
  struct Free {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  };
  std::unique_ptr<EVP_PKEY, Free> key_;
};

// The first flight of an OpenSSL TLS client: its ClientHello, asking for `server_name`
// (none when empty).
inline std::vector<std::uint8_t> openssl_client_hello(const std::string& server_name) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  // The SSL object now owns both memory BIOs, so SSL_free releases them and they must not be freed
  // separately.
  SSL_set_bio(ssl, in, out);
  if (!server_name.empty()) SSL_set_tlsext_host_name(ssl, server_name.c_str());
  SSL_set_connect_state(ssl);
  // With no server bytes in `in`, the handshake cannot finish: it writes the ClientHello to `out`
  // and stops, wanting to read. That incomplete result is the expected one.
  SSL_do_handshake(ssl);
  // The bytes must be copied out before SSL_free, which destroys `out` too.
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(BIO_pending(out)));
  BIO_read(out, bytes.data(), static_cast<int>(bytes.size()));
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  return bytes;
}

}  // namespace tarnwick_test
