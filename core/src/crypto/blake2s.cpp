/*
 * Computes BLAKE2s hashes, keyed BLAKE2s and HMAC through OpenSSL, and chains HMAC calls into the
 * HKDF. Both MAC forms end in mac_run and differ only in the context and parameters they pass.
 * Contexts belong to the calling thread and are reused, so each computation begins with an init
 * that drops the previous state. A failing OpenSSL call aborts the process, so callers have no
 * error to check.
 */
#include "crypto/blake2s.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstdlib>
#include <memory>

#include "crypto/secret.hpp"

namespace tarnwick_core::crypto {
namespace {

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct MacCtxFree {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};

const EVP_MD* blake2s_md() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
  if (md == nullptr) std::abort();
  return md;
}

// One context per thread and algorithm, re-initialised for every call: handshakes run
// several dozen hashes each, and a fresh context per hash would be most of their cost.
EVP_MD_CTX* md_ctx() {
  thread_local std::unique_ptr<EVP_MD_CTX, MdCtxFree> c(EVP_MD_CTX_new());
  if (!c) std::abort();
  return c.get();
}

EVP_MAC_CTX* mac_ctx(const char* name) {
  struct Ctxs {
    std::unique_ptr<EVP_MAC_CTX, MacCtxFree> blake, hmac;
  };
  thread_local Ctxs ctxs = [] {
    EVP_MAC* b = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
    EVP_MAC* h = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (b == nullptr || h == nullptr) std::abort();
    Ctxs c{std::unique_ptr<EVP_MAC_CTX, MacCtxFree>(EVP_MAC_CTX_new(b)),
           std::unique_ptr<EVP_MAC_CTX, MacCtxFree>(EVP_MAC_CTX_new(h))};
    // Each context holds its own reference to its algorithm, so the fetched handles can be
    // released here.
    EVP_MAC_free(b);
    EVP_MAC_free(h);
    if (!c.blake || !c.hmac) std::abort();
    return c;
  }();
  // Only the first letter decides: a name starting with B gets the BLAKE2s context, any other the
  // HMAC one. Another algorithm would need a fuller comparison.
  return name[0] == 'B' ? ctxs.blake.get() : ctxs.hmac.get();
}

void mac_run(EVP_MAC_CTX* c, Bytes key, const OSSL_PARAM* params,
             std::initializer_list<Bytes> parts, std::span<std::uint8_t> out) {
  std::size_t len = 0;
  if (EVP_MAC_init(c, key.data(), key.size(), params) != 1) std::abort();
  for (Bytes p : parts)
    if (!p.empty() && EVP_MAC_update(c, p.data(), p.size()) != 1) std::abort();
  // The written length must fill `out` exactly: BLAKE2SMAC writes the size given in its
  // parameters, HMAC the full 32 bytes of the digest.
  if (EVP_MAC_final(c, out.data(), &len, out.size()) != 1 || len != out.size()) std::abort();
}

}  // namespace

Hash32 blake2s256(std::initializer_list<Bytes> parts) {
  EVP_MD_CTX* c = md_ctx();
  Hash32 out{};
  unsigned int len = 0;
  if (EVP_DigestInit_ex(c, blake2s_md(), nullptr) != 1) std::abort();
  for (Bytes p : parts)
    if (!p.empty() && EVP_DigestUpdate(c, p.data(), p.size()) != 1) std::abort();
  if (EVP_DigestFinal_ex(c, out.data(), &len) != 1 || len != out.size()) std::abort();
  return out;
}

void blake2s_keyed(Bytes key, std::initializer_list<Bytes> parts, std::span<std::uint8_t> out) {
  if (key.empty() || key.size() > 32 || out.empty() || out.size() > 32) std::abort();
  std::size_t size = out.size();
  // BLAKE2s mixes the output length into its starting state, so a 16-byte result is not a 32-byte
  // one cut short, and the size has to be known at init. The parameter points at `size`, which
  // must therefore outlive mac_run.
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
                               OSSL_PARAM_construct_end()};
  mac_run(mac_ctx("BLAKE2SMAC"), key, params, parts, out);
}

Mac16 blake2s_mac(Bytes key, std::initializer_list<Bytes> parts) {
  Mac16 out{};
  blake2s_keyed(key, parts, out);
  return out;
}

Hash32 hmac_blake2s(Bytes key, std::initializer_list<Bytes> parts) {
  char digest[] = "BLAKE2S-256";
  // Length 0 makes OpenSSL measure the string itself.
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_end()};
  Hash32 out{};
  // OpenSSL's HMAC refuses an empty key pointer; an empty key is the same as a zero block.
  static const std::uint8_t zero = 0;
  mac_run(mac_ctx("HMAC"), key.empty() ? Bytes(&zero, 0) : key, params, parts, out);
  return out;
}

void hkdf(const Hash32& key, Bytes input, Hash32* out1, Hash32* out2, Hash32* out3) {
  SecretBytes<32> t0(hmac_blake2s(key, {input}));
  const std::uint8_t one = 1, two = 2, three = 3;
  SecretBytes<32> t1(hmac_blake2s(t0, {Bytes(&one, 1)}));
  // `key` and `input` were used up in computing t0, so an output may overwrite either of them, as
  // when a chaining key is replaced in place.
  if (out1 != nullptr) *out1 = t1;
  if (out2 == nullptr && out3 == nullptr) return;
  // Needed even when only out3 is wanted, because the third output hashes t2.
  SecretBytes<32> t2(hmac_blake2s(t0, {t1, Bytes(&two, 1)}));
  if (out2 != nullptr) *out2 = t2;
  if (out3 == nullptr) return;
  *out3 = hmac_blake2s(t0, {t2, Bytes(&three, 1)});
}

}  // namespace tarnwick_core::crypto
