/*
 * Hashes byte strings with SipHash-1-3: the key fills the four state words, the input is absorbed
 * as little-endian 64-bit words with one round each, and three more rounds close it. The process
 * key is drawn on first use and then stays fixed, so hashes made under it remain comparable.
 */
#include "util/keyed_hash.hpp"

#include <bit>

#include "crypto/random.hpp"

namespace tarnwick_core {

namespace {

struct SipState {
  std::uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
  void absorb(std::uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

std::uint64_t load_le64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

HashKey random_hash_key() {
  std::array<std::uint8_t, 16> bytes{};
  crypto::random_bytes(bytes);
  return HashKey{load_le64(bytes.data()), load_le64(bytes.data() + 8)};
}

const HashKey& process_hash_key() {
  static const HashKey key = random_hash_key();
  return key;
}

std::uint64_t keyed_hash(const HashKey& key, std::span<const std::uint8_t> bytes) {
  SipState s{key.k0 ^ 0x736f6d6570736575ULL, key.k1 ^ 0x646f72616e646f6dULL,
             key.k0 ^ 0x6c7967656e657261ULL, key.k1 ^ 0x7465646279746573ULL};
  const std::size_t whole = bytes.size() / 8 * 8;
  for (std::size_t at = 0; at < whole; at += 8) s.absorb(load_le64(bytes.data() + at));
  // The final word holds the 0 to 7 leftover bytes from the bottom up and the length modulo 256 in
  // its top byte: for 11 bytes, bytes 8 to 10 fill bits 0 to 23 and 11 goes into bits 56 to 63.
  std::uint64_t last = static_cast<std::uint64_t>(bytes.size()) << 56;
  for (std::size_t i = whole; i < bytes.size(); ++i)
    last |= static_cast<std::uint64_t>(bytes[i]) << (8 * (i - whole));
  s.absorb(last);
  s.v2 ^= 0xff;
  for (int i = 0; i < 3; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace tarnwick_core
