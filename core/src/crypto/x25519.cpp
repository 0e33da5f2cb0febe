#include "crypto/x25519.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>

namespace tarnwick_core::crypto {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

// One key-import context per thread: making one looks the algorithm up in the provider tables
// every time.
EVP_PKEY_CTX* import_context() {
  thread_local const PkeyCtx context(EVP_PKEY_CTX_new_from_name(nullptr, "X25519", nullptr));
  return context.get();
}

// A key from its raw halves, either of which may be missing (not both). Given the private half
// alone, OpenSSL derives the public one once; EVP_PKEY_new_raw_private_key would derive it
// twice, once more when the legacy key is exported to the provider, and costs double.
Pkey import_key(const X25519Key* private_key, const X25519Key* public_key) {
  std::array<OSSL_PARAM, 3> params{};
  std::size_t n = 0;
  // OpenSSL reads the bytes only; its parameter type has no const.
  if (private_key != nullptr) {
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PRIV_KEY,
                                                    const_cast<std::uint8_t*>(private_key->data()),
                                                    private_key->size());
  }
  if (public_key != nullptr) {
    params[n++] = OSSL_PARAM_construct_octet_string(
        OSSL_PKEY_PARAM_PUB_KEY, const_cast<std::uint8_t*>(public_key->data()), public_key->size());
  }
  params[n] = OSSL_PARAM_construct_end();
  EVP_PKEY_CTX* context = import_context();
  EVP_PKEY* key = nullptr;
  const int selection = private_key != nullptr ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY;
  if (context == nullptr || EVP_PKEY_fromdata_init(context) != 1 ||
      EVP_PKEY_fromdata(context, &key, selection, params.data()) != 1) {
    return nullptr;
  }
  return Pkey(key);
}

bool derive(EVP_PKEY* ours, EVP_PKEY* theirs, X25519Key& shared) {
  if (ours == nullptr || theirs == nullptr) return false;
  PkeyCtx ctx(EVP_PKEY_CTX_new(ours, nullptr));
  std::size_t len = shared.size();
  // OpenSSL refuses an all-zero result itself, so a failed derive covers low-order keys.
  return ctx && EVP_PKEY_derive_init(ctx.get()) == 1 &&
         EVP_PKEY_derive_set_peer(ctx.get(), theirs) == 1 &&
         EVP_PKEY_derive(ctx.get(), shared.data(), &len) == 1 && len == shared.size();
}

}  // namespace

X25519Key x25519_public_key(const X25519Key& private_key) {
  const Pkey key = import_key(&private_key, nullptr);
  X25519Key out{};
  std::size_t len = out.size();
  // Neither call can fail for a 32-byte input short of memory exhaustion.
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), out.data(), &len) != 1) std::abort();
  return out;
}

bool x25519(const X25519Key& private_key, const X25519Key& peer_public, X25519Key& shared) {
  return derive(import_key(&private_key, nullptr).get(), import_key(nullptr, &peer_public).get(),
                shared);
}

bool x25519(const X25519Key& private_key, const X25519Key& public_key, const X25519Key& peer_public,
            X25519Key& shared) {
  return derive(import_key(&private_key, &public_key).get(),
                import_key(nullptr, &peer_public).get(), shared);
}

}  // namespace tarnwick_core::crypto
