/*
 * Wipes and compares bytes through OpenSSL, settling empty spans beforehand.
 */
#include "crypto/secret.hpp"

#include <openssl/crypto.h>

namespace tarnwick_core::crypto {

void secure_zero(std::span<std::uint8_t> bytes) {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  // CRYPTO_memcmp takes one length; without this it could read past the shorter span.
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace tarnwick_core::crypto
