// ChaCha20-Poly1305 (RFC 8439) and XChaCha20-Poly1305 over OpenSSL.
//
// Output layouts are the usual ones: sealing writes the ciphertext followed by the 16-byte
// tag, opening takes that and writes the plaintext. Input and output may be the same buffer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace tarnwick_core::crypto {

inline constexpr std::size_t kAeadKeySize = 32;
inline constexpr std::size_t kAeadTagSize = 16;
inline constexpr std::size_t kAeadNonceSize = 12;
inline constexpr std::size_t kXAeadNonceSize = 24;

using AeadKey = std::array<std::uint8_t, kAeadKeySize>;
using AeadNonce = std::array<std::uint8_t, kAeadNonceSize>;
using XAeadNonce = std::array<std::uint8_t, kXAeadNonceSize>;

// The nonce of a 64-bit message counter: four zero bytes, then the counter little-endian.
AeadNonce counter_nonce(std::uint64_t counter);

// One-shot operations for messages with changing keys (handshakes, signals). They reuse one
// cipher context per thread. `out` must hold exactly plaintext + tag (seal) or
// ciphertext - tag (open); false on a size mismatch or, for open, a tag that does not verify
// (the output is then zeroed).
bool chacha20poly1305_seal(std::span<const std::uint8_t, kAeadKeySize> key, const AeadNonce& nonce,
                           std::span<const std::uint8_t> aad,
                           std::span<const std::uint8_t> plaintext, std::span<std::uint8_t> out);
bool chacha20poly1305_open(std::span<const std::uint8_t, kAeadKeySize> key, const AeadNonce& nonce,
                           std::span<const std::uint8_t> aad, std::span<const std::uint8_t> sealed,
                           std::span<std::uint8_t> out);

// HChaCha20: a 32-byte subkey from a key and a 16-byte input.
std::array<std::uint8_t, 32> hchacha20(std::span<const std::uint8_t, kAeadKeySize> key,
                                       std::span<const std::uint8_t, 16> input);

bool xchacha20poly1305_seal(std::span<const std::uint8_t, kAeadKeySize> key,
                            const XAeadNonce& nonce, std::span<const std::uint8_t> aad,
                            std::span<const std::uint8_t> plaintext, std::span<std::uint8_t> out);
bool xchacha20poly1305_open(std::span<const std::uint8_t, kAeadKeySize> key,
                            const XAeadNonce& nonce, std::span<const std::uint8_t> aad,
                            std::span<const std::uint8_t> sealed, std::span<std::uint8_t> out);

// A ChaCha20-Poly1305 key held in its own pair of cipher contexts, for a stream of messages
// under one key with counter nonces. The contexts (some 2 KB) are made by the first key set: a
// session's eight keypair slots hold them only once used, so the many peers of a large mesh
// that never complete a handshake cost none. Later keys reuse them, and sealing or opening
// never allocates: this is the per-packet path. Without a key, sealing and opening fail.
class CounterAead {
 public:
  CounterAead();
  ~CounterAead();
  CounterAead(const CounterAead&) = delete;
  CounterAead& operator=(const CounterAead&) = delete;

  void set_key(std::span<const std::uint8_t, kAeadKeySize> key);
  // Forgets the key (the contexts are re-keyed with zeros).
  void clear();

  bool seal(std::uint64_t counter, std::span<const std::uint8_t> plaintext,
            std::span<std::uint8_t> out);
  bool open(std::uint64_t counter, std::span<const std::uint8_t> sealed,
            std::span<std::uint8_t> out);

 private:
  struct Contexts;
  std::unique_ptr<Contexts> ctx_;
};

}  // namespace tarnwick_core::crypto
