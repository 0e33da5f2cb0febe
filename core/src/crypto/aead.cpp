#include "crypto/aead.hpp"

#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>

#include "crypto/secret.hpp"

namespace tarnwick_core::crypto {
namespace {

// Fetched once: an implicit fetch on every init would cost a lock and a lookup per packet.
const EVP_CIPHER* chacha_poly() {
  static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  if (cipher == nullptr) std::abort();
  return cipher;
}

const EVP_CIPHER* chacha20() {
  static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20", nullptr);
  if (cipher == nullptr) std::abort();
  return cipher;
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

CipherCtx new_ctx() {
  CipherCtx c(EVP_CIPHER_CTX_new());
  if (!c) std::abort();
  return c;
}

// Seals with a context whose key is already set (or is given in `key`).
bool seal_with(EVP_CIPHER_CTX* c, const std::uint8_t* key, const AeadNonce& nonce,
               std::span<const std::uint8_t> aad, std::span<const std::uint8_t> plaintext,
               std::span<std::uint8_t> out) {
  if (out.size() != plaintext.size() + kAeadTagSize) return false;
  int len = 0;
  if (EVP_EncryptInit_ex(c, nullptr, nullptr, key, nonce.data()) != 1) return false;
  if (!aad.empty() &&
      EVP_EncryptUpdate(c, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1)
    return false;
  if (!plaintext.empty() && EVP_EncryptUpdate(c, out.data(), &len, plaintext.data(),
                                              static_cast<int>(plaintext.size())) != 1)
    return false;
  if (EVP_EncryptFinal_ex(c, out.data() + plaintext.size(), &len) != 1) return false;
  return EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, kAeadTagSize,
                             out.data() + plaintext.size()) == 1;
}

bool open_with(EVP_CIPHER_CTX* c, const std::uint8_t* key, const AeadNonce& nonce,
               std::span<const std::uint8_t> aad, std::span<const std::uint8_t> sealed,
               std::span<std::uint8_t> out) {
  if (sealed.size() < kAeadTagSize || out.size() != sealed.size() - kAeadTagSize) return false;
  const std::size_t n = out.size();
  // The tag is copied out first: with in-place opening the plaintext may overwrite nothing
  // of it, but the context keeps a pointer to the tag bytes only for the duration of ctrl.
  std::uint8_t tag[kAeadTagSize];
  std::memcpy(tag, sealed.data() + n, kAeadTagSize);
  int len = 0;
  bool ok =
      EVP_DecryptInit_ex(c, nullptr, nullptr, key, nonce.data()) == 1 &&
      (aad.empty() ||
       EVP_DecryptUpdate(c, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1) &&
      (n == 0 || EVP_DecryptUpdate(c, out.data(), &len, sealed.data(), static_cast<int>(n)) == 1) &&
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, kAeadTagSize, tag) == 1 &&
      EVP_DecryptFinal_ex(c, out.data() + n, &len) == 1;
  if (!ok) secure_zero(out);
  return ok;
}

// Per-thread contexts for the one-shot functions, initialised once with the cipher so that
// later inits only load key and nonce.
EVP_CIPHER_CTX* thread_ctx(bool encrypt) {
  thread_local CipherCtx enc = [] {
    CipherCtx c = new_ctx();
    if (EVP_EncryptInit_ex(c.get(), chacha_poly(), nullptr, nullptr, nullptr) != 1) std::abort();
    return c;
  }();
  thread_local CipherCtx dec = [] {
    CipherCtx c = new_ctx();
    if (EVP_DecryptInit_ex(c.get(), chacha_poly(), nullptr, nullptr, nullptr) != 1) std::abort();
    return c;
  }();
  return encrypt ? enc.get() : dec.get();
}

std::uint32_t load32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
         std::uint32_t(p[3]) << 24;
}
void store32(std::uint8_t* p, std::uint32_t v) {
  p[0] = std::uint8_t(v);
  p[1] = std::uint8_t(v >> 8);
  p[2] = std::uint8_t(v >> 16);
  p[3] = std::uint8_t(v >> 24);
}

// The XChaCha20 key and 12-byte nonce for a 24-byte nonce.
void x_derive(std::span<const std::uint8_t, kAeadKeySize> key, const XAeadNonce& nonce,
              SecretBytes<32>& subkey, AeadNonce& short_nonce) {
  subkey = SecretBytes<32>(hchacha20(key, std::span<const std::uint8_t, 16>(nonce.data(), 16)));
  short_nonce.fill(0);
  std::memcpy(short_nonce.data() + 4, nonce.data() + 16, 8);
}

}  // namespace

AeadNonce counter_nonce(std::uint64_t counter) {
  AeadNonce n{};
  for (int i = 0; i < 8; ++i) n[4 + i] = std::uint8_t(counter >> (8 * i));
  return n;
}

bool chacha20poly1305_seal(std::span<const std::uint8_t, kAeadKeySize> key, const AeadNonce& nonce,
                           std::span<const std::uint8_t> aad,
                           std::span<const std::uint8_t> plaintext, std::span<std::uint8_t> out) {
  return seal_with(thread_ctx(true), key.data(), nonce, aad, plaintext, out);
}

bool chacha20poly1305_open(std::span<const std::uint8_t, kAeadKeySize> key, const AeadNonce& nonce,
                           std::span<const std::uint8_t> aad, std::span<const std::uint8_t> sealed,
                           std::span<std::uint8_t> out) {
  return open_with(thread_ctx(false), key.data(), nonce, aad, sealed, out);
}

// HChaCha20 is the ChaCha20 block function without the final addition of the input state,
// keeping words 0-3 and 12-15. OpenSSL's ChaCha20 takes the 16 bytes of words 12-15 as its
// "IV" (block counter and nonce) and outputs the block with the addition done, so the
// subkey is that keystream with the known input words subtracted again.
std::array<std::uint8_t, 32> hchacha20(std::span<const std::uint8_t, kAeadKeySize> key,
                                       std::span<const std::uint8_t, 16> input) {
  thread_local CipherCtx c = new_ctx();
  std::uint8_t zeros[64] = {};
  SecretBytes<64> block;
  int len = 0;
  if (EVP_EncryptInit_ex(c.get(), chacha20(), nullptr, key.data(), input.data()) != 1 ||
      EVP_EncryptUpdate(c.get(), block.data(), &len, zeros, sizeof zeros) != 1 || len != 64)
    std::abort();
  static constexpr std::uint32_t kSigma[4] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  std::array<std::uint8_t, 32> out{};
  for (int i = 0; i < 4; ++i) {
    store32(out.data() + 4 * i, load32(block.data() + 4 * i) - kSigma[i]);
    store32(out.data() + 16 + 4 * i,
            load32(block.data() + 48 + 4 * i) - load32(input.data() + 4 * i));
  }
  return out;
}

bool xchacha20poly1305_seal(std::span<const std::uint8_t, kAeadKeySize> key,
                            const XAeadNonce& nonce, std::span<const std::uint8_t> aad,
                            std::span<const std::uint8_t> plaintext, std::span<std::uint8_t> out) {
  SecretBytes<32> subkey;
  AeadNonce n;
  x_derive(key, nonce, subkey, n);
  return chacha20poly1305_seal(subkey, n, aad, plaintext, out);
}

bool xchacha20poly1305_open(std::span<const std::uint8_t, kAeadKeySize> key,
                            const XAeadNonce& nonce, std::span<const std::uint8_t> aad,
                            std::span<const std::uint8_t> sealed, std::span<std::uint8_t> out) {
  SecretBytes<32> subkey;
  AeadNonce n;
  x_derive(key, nonce, subkey, n);
  return chacha20poly1305_open(subkey, n, aad, sealed, out);
}

struct CounterAead::Contexts {
  CipherCtx enc = new_ctx();
  CipherCtx dec = new_ctx();
};

CounterAead::CounterAead() = default;

CounterAead::~CounterAead() = default;  // EVP_CIPHER_CTX_free cleanses the key schedule

void CounterAead::set_key(std::span<const std::uint8_t, kAeadKeySize> key) {
  if (!ctx_) {
    ctx_ = std::make_unique<Contexts>();
    if (EVP_EncryptInit_ex(ctx_->enc.get(), chacha_poly(), nullptr, nullptr, nullptr) != 1 ||
        EVP_DecryptInit_ex(ctx_->dec.get(), chacha_poly(), nullptr, nullptr, nullptr) != 1)
      std::abort();
  }
  if (EVP_EncryptInit_ex(ctx_->enc.get(), nullptr, nullptr, key.data(), nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx_->dec.get(), nullptr, nullptr, key.data(), nullptr) != 1)
    std::abort();
}

void CounterAead::clear() {
  if (!ctx_) return;
  const AeadKey zero{};
  set_key(zero);
}

bool CounterAead::seal(std::uint64_t counter, std::span<const std::uint8_t> plaintext,
                       std::span<std::uint8_t> out) {
  if (!ctx_) return false;
  return seal_with(ctx_->enc.get(), nullptr, counter_nonce(counter), {}, plaintext, out);
}

bool CounterAead::open(std::uint64_t counter, std::span<const std::uint8_t> sealed,
                       std::span<std::uint8_t> out) {
  if (!ctx_) return false;
  return open_with(ctx_->dec.get(), nullptr, counter_nonce(counter), {}, sealed, out);
}

}  // namespace tarnwick_core::crypto
