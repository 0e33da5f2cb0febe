#include "crypto/x25519.hpp"

#include <openssl/evp.h>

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

}  // namespace

X25519Key x25519_public_key(const X25519Key& private_key) {
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(),
                                        private_key.size()));
  X25519Key out{};
  std::size_t len = out.size();
  // Neither call can fail for a 32-byte input short of memory exhaustion.
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), out.data(), &len) != 1) std::abort();
  return out;
}

bool x25519(const X25519Key& private_key, const X25519Key& peer_public, X25519Key& shared) {
  Pkey ours(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(),
                                         private_key.size()));
  Pkey theirs(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public.data(),
                                          peer_public.size()));
  if (!ours || !theirs) return false;
  PkeyCtx ctx(EVP_PKEY_CTX_new(ours.get(), nullptr));
  std::size_t len = shared.size();
  // OpenSSL refuses an all-zero result itself, so a failed derive covers low-order keys.
  return ctx && EVP_PKEY_derive_init(ctx.get()) == 1 &&
         EVP_PKEY_derive_set_peer(ctx.get(), theirs.get()) == 1 &&
         EVP_PKEY_derive(ctx.get(), shared.data(), &len) == 1 && len == shared.size();
}

}  // namespace tarnwick_core::crypto
