/*
 * Checks Ed25519 public keys and signatures. ed25519_point_is_valid works out with big-number
 * arithmetic whether 32 bytes decode to a point on the curve, while ed25519_verify hands the
 * signature to OpenSSL. Neither calls the other, so a caller that wants both checks makes both
 * calls. An OpenSSL failure gives false, just as bad input does.
 */
#include "crypto/ed25519.hpp"

#include <memory>

#include <openssl/bn.h>
#include <openssl/evp.h>

namespace tarnwick_core::crypto {
namespace {

struct BnCtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct DigestCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

Bn bn_new() {
  return Bn(BN_new());
}

// 2^255 - 19 and d = -121665/121666, big-endian hexadecimal.
constexpr const char* kPrimeHex =
    "7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffed";
constexpr const char* kDHex = "52036cee2b6ffe738cc740797779e89800700a4d4141d8ab75eb4dca135978a3";

Bn bn_from_hex(const char* hex) {
  BIGNUM* out = nullptr;
  // Allocates the number because `out` is null; on failure `out` stays null, which the caller's
  // null check catches.
  BN_hex2bn(&out, hex);
  return Bn(out);
}

}  // namespace

bool ed25519_point_is_valid(std::span<const std::uint8_t, 32> bytes) {
  // The encoding is little-endian y with the sign of x in the top bit.
  std::array<std::uint8_t, 32> y_le{};
  for (std::size_t i = 0; i < 32; ++i) y_le[i] = bytes[i];
  const bool x_sign = (y_le[31] & 0x80) != 0;
  y_le[31] &= 0x7f;

  std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
  Bn p = bn_from_hex(kPrimeHex);
  Bn d = bn_from_hex(kDHex);
  Bn y(BN_lebin2bn(y_le.data(), static_cast<int>(y_le.size()), nullptr));
  Bn y2 = bn_new(), u = bn_new(), v = bn_new(), v_inv = bn_new(), x2 = bn_new(), e = bn_new(),
     legendre = bn_new(), one = bn_new();
  if (!ctx || !p || !d || !y || !y2 || !u || !v || !v_inv || !x2 || !e || !legendre || !one) {
    return false;
  }
  // Accepts only the canonical encoding: 255 bits reach 2^255 - 1, which is p + 18, so p to p + 18
  // would otherwise pass as second spellings of 0 to 18.
  if (BN_cmp(y.get(), p.get()) >= 0) return false;
  BN_one(one.get());
  // The curve equation -x^2 + y^2 = 1 + d*x^2*y^2, solved for x^2, gives u/v with u = y^2 - 1 and
  // v = d*y^2 + 1. As -1/d is not a square mod p, v is never zero and the inverse exists.
  if (!BN_mod_sqr(y2.get(), y.get(), p.get(), ctx.get())) return false;
  if (!BN_mod_sub(u.get(), y2.get(), one.get(), p.get(), ctx.get())) return false;
  if (!BN_mod_mul(v.get(), d.get(), y2.get(), p.get(), ctx.get())) return false;
  if (!BN_mod_add(v.get(), v.get(), one.get(), p.get(), ctx.get())) return false;
  if (BN_mod_inverse(v_inv.get(), v.get(), p.get(), ctx.get()) == nullptr) return false;
  if (!BN_mod_mul(x2.get(), u.get(), v_inv.get(), p.get(), ctx.get())) return false;
  // Here y is 1 or p - 1 and x is 0, which has no negative, so a set sign bit is invalid. Euler's
  // test below would yield 0 and reject this case.
  if (BN_is_zero(x2.get())) return !x_sign;
  // Euler's criterion: x2 is a square exactly when x2^((p-1)/2) = 1.
  if (!BN_sub(e.get(), p.get(), one.get()) || !BN_rshift1(e.get(), e.get())) return false;
  if (!BN_mod_exp(legendre.get(), x2.get(), e.get(), p.get(), ctx.get())) return false;
  // The sign bit no longer matters: a nonzero square has the roots x and p - x, one even and one
  // odd, so either sign has its point.
  return BN_is_one(legendre.get()) == 1;
}

bool ed25519_verify(const Ed25519PublicKey& key, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t> signature) {
  if (signature.size() != 64) return false;
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, DigestCtxFree> md(EVP_MD_CTX_new());
  if (!md || EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
    return false;
  }
  // The result can also be negative on an error, so only exactly 1 counts as verified.
  return EVP_DigestVerify(md.get(), signature.data(), signature.size(), message.data(),
                          message.size()) == 1;
}

}  // namespace tarnwick_core::crypto
