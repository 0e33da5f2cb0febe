/*
 * Hashes the whole input in one EVP_Digest call.
 */
#include "crypto/sha256.hpp"

#include <openssl/evp.h>

#include <cstdlib>

namespace tarnwick_core::crypto {

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, 32> out{};
  unsigned int len = 0;
  // Any failure aborts, since the return type has no way to report one.
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr) != 1 ||
      len != out.size())
    std::abort();
  return out;
}

}  // namespace tarnwick_core::crypto
