#include "crypto/aead.hpp"

#include <openssl/core_dispatch.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/provider.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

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

// The cipher's own functions, taken from the provider that implements it. Per message, the
// EVP layer in front of them asks the provider for the nonce length and turns the tag calls
// into parameter lists, which took about a tenth of a sending node's time; called directly,
// a message costs loading its nonce, the cipher, and the tag.
struct ProviderCipher {
  void* provider_context = nullptr;
  OSSL_FUNC_cipher_newctx_fn* newctx = nullptr;
  OSSL_FUNC_cipher_freectx_fn* freectx = nullptr;
  OSSL_FUNC_cipher_encrypt_init_fn* encrypt_init = nullptr;
  OSSL_FUNC_cipher_decrypt_init_fn* decrypt_init = nullptr;
  OSSL_FUNC_cipher_update_fn* update = nullptr;
  OSSL_FUNC_cipher_final_fn* final = nullptr;
  OSSL_FUNC_cipher_get_ctx_params_fn* get_ctx_params = nullptr;
  OSSL_FUNC_cipher_set_ctx_params_fn* set_ctx_params = nullptr;
};

// True when `names` (the provider's colon-separated list) holds `name`.
bool names_hold(const char* names, std::string_view name) {
  std::string_view rest(names);
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const std::string_view one = rest.substr(0, colon);
    if (one.size() == name.size() &&
        std::equal(one.begin(), one.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        }))
      return true;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return false;
}

const ProviderCipher& provider_chacha_poly() {
  static const ProviderCipher cipher = [] {
    ProviderCipher c;
    // The fetched cipher is kept, and with it the provider loaded.
    const OSSL_PROVIDER* provider = EVP_CIPHER_get0_provider(chacha_poly());
    int no_store = 0;
    const OSSL_ALGORITHM* algorithms =
        OSSL_PROVIDER_query_operation(provider, OSSL_OP_CIPHER, &no_store);
    for (const OSSL_ALGORITHM* a = algorithms; a != nullptr && a->algorithm_names != nullptr; ++a) {
      if (!names_hold(a->algorithm_names, "ChaCha20-Poly1305")) continue;
      for (const OSSL_DISPATCH* f = a->implementation; f->function_id != 0; ++f) {
        switch (f->function_id) {
          case OSSL_FUNC_CIPHER_NEWCTX:
            c.newctx = OSSL_FUNC_cipher_newctx(f);
            break;
          case OSSL_FUNC_CIPHER_FREECTX:
            c.freectx = OSSL_FUNC_cipher_freectx(f);
            break;
          case OSSL_FUNC_CIPHER_ENCRYPT_INIT:
            c.encrypt_init = OSSL_FUNC_cipher_encrypt_init(f);
            break;
          case OSSL_FUNC_CIPHER_DECRYPT_INIT:
            c.decrypt_init = OSSL_FUNC_cipher_decrypt_init(f);
            break;
          case OSSL_FUNC_CIPHER_UPDATE:
            c.update = OSSL_FUNC_cipher_update(f);
            break;
          case OSSL_FUNC_CIPHER_FINAL:
            c.final = OSSL_FUNC_cipher_final(f);
            break;
          case OSSL_FUNC_CIPHER_GET_CTX_PARAMS:
            c.get_ctx_params = OSSL_FUNC_cipher_get_ctx_params(f);
            break;
          case OSSL_FUNC_CIPHER_SET_CTX_PARAMS:
            c.set_ctx_params = OSSL_FUNC_cipher_set_ctx_params(f);
            break;
          default:
            break;
        }
      }
      break;
    }
    if (algorithms != nullptr)
      OSSL_PROVIDER_unquery_operation(provider, OSSL_OP_CIPHER, algorithms);
    c.provider_context = OSSL_PROVIDER_get0_provider_ctx(provider);
    if (c.newctx == nullptr || c.freectx == nullptr || c.encrypt_init == nullptr ||
        c.decrypt_init == nullptr || c.update == nullptr || c.final == nullptr ||
        c.get_ctx_params == nullptr || c.set_ctx_params == nullptr)
      std::abort();
    return c;
  }();
  return cipher;
}

}  // namespace

// One direction's cipher state in the provider.
class AeadContext {
 public:
  explicit AeadContext(bool encrypt) : encrypt_(encrypt) {
    const ProviderCipher& c = provider_chacha_poly();
    state_ = c.newctx(c.provider_context);
    if (state_ == nullptr) std::abort();
  }
  AeadContext(const AeadContext&) = delete;
  AeadContext& operator=(const AeadContext&) = delete;
  ~AeadContext() { provider_chacha_poly().freectx(state_); }

  // Loads `key` (when given) and `nonce` (when given).
  bool init(const std::uint8_t* key, const std::uint8_t* nonce) {
    const ProviderCipher& c = provider_chacha_poly();
    const std::size_t key_size = key != nullptr ? kAeadKeySize : 0;
    const std::size_t nonce_size = nonce != nullptr ? kAeadNonceSize : 0;
    return (encrypt_ ? c.encrypt_init : c.decrypt_init)(state_, key, key_size, nonce, nonce_size,
                                                        nullptr) == 1;
  }
  bool update(std::uint8_t* out, std::span<const std::uint8_t> in) {
    std::size_t written = 0;
    return provider_chacha_poly().update(state_, out, &written, in.size(), in.data(), in.size()) ==
           1;
  }
  bool final() {
    std::size_t written = 0;
    std::uint8_t none[1];
    return provider_chacha_poly().final(state_, none, &written, 0) == 1;
  }
  bool get_tag(std::uint8_t* tag) {
    OSSL_PARAM params[2] = {
        OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag, kAeadTagSize),
        OSSL_PARAM_construct_end()};
    return provider_chacha_poly().get_ctx_params(state_, params) == 1;
  }
  bool set_tag(std::uint8_t* tag) {
    const OSSL_PARAM params[2] = {
        OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag, kAeadTagSize),
        OSSL_PARAM_construct_end()};
    return provider_chacha_poly().set_ctx_params(state_, params) == 1;
  }

 private:
  void* state_ = nullptr;
  bool encrypt_;
};

namespace {

// Seals with a context whose key is already set (or is given in `key`).
bool seal_with(AeadContext& c, const std::uint8_t* key, const AeadNonce& nonce,
               std::span<const std::uint8_t> aad, std::span<const std::uint8_t> plaintext,
               std::span<std::uint8_t> out) {
  if (out.size() != plaintext.size() + kAeadTagSize) return false;
  return c.init(key, nonce.data()) && (aad.empty() || c.update(nullptr, aad)) &&
         (plaintext.empty() || c.update(out.data(), plaintext)) && c.final() &&
         c.get_tag(out.data() + plaintext.size());
}

bool open_with(AeadContext& c, const std::uint8_t* key, const AeadNonce& nonce,
               std::span<const std::uint8_t> aad, std::span<const std::uint8_t> sealed,
               std::span<std::uint8_t> out) {
  if (sealed.size() < kAeadTagSize || out.size() != sealed.size() - kAeadTagSize) return false;
  const std::size_t n = out.size();
  // The tag is copied out first: opening in place may overwrite nothing of it, but the
  // context compares against its own copy only once it has been given one.
  std::uint8_t tag[kAeadTagSize];
  std::memcpy(tag, sealed.data() + n, kAeadTagSize);
  const bool ok = c.init(key, nonce.data()) && (aad.empty() || c.update(nullptr, aad)) &&
                  (n == 0 || c.update(out.data(), sealed.first(n))) && c.set_tag(tag) && c.final();
  if (!ok) secure_zero(out);
  return ok;
}

// Per-thread contexts for the one-shot functions.
AeadContext& thread_ctx(bool encrypt) {
  thread_local AeadContext enc(true);
  thread_local AeadContext dec(false);
  return encrypt ? enc : dec;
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

namespace {

// The calling thread's contexts for CounterAead, with the id of the key each one holds.
struct KeyedContexts {
  AeadContext enc{true};
  AeadContext dec{false};
  std::uint64_t enc_id = 0;
  std::uint64_t dec_id = 0;
};

// The calling thread's contexts, made at its first seal or open.
thread_local std::optional<KeyedContexts> thread_contexts;

KeyedContexts& keyed_contexts() {
  if (!thread_contexts) thread_contexts.emplace();
  return *thread_contexts;
}

// Ids start at 1 (0 is "no key") and never repeat, so a context never mistakes a new key
// for the one it holds.
std::atomic<std::uint64_t> next_key_id{1};

}  // namespace

void CounterAead::set_key(std::span<const std::uint8_t, kAeadKeySize> key) {
  std::memcpy(key_.data(), key.data(), kAeadKeySize);
  id_ = next_key_id.fetch_add(1, std::memory_order_relaxed);
}

void CounterAead::clear() {
  key_.wipe();
  id_ = 0;
}

AeadContext* CounterAead::context(bool encrypt) const {
  if (id_ == 0) return nullptr;
  KeyedContexts& c = keyed_contexts();
  AeadContext& ctx = encrypt ? c.enc : c.dec;
  std::uint64_t& held = encrypt ? c.enc_id : c.dec_id;
  if (held != id_) {
    if (!ctx.init(key_.data(), nullptr)) return nullptr;
    held = id_;
  }
  return &ctx;
}

bool CounterAead::seal(std::uint64_t counter, std::span<const std::uint8_t> plaintext,
                       std::span<std::uint8_t> out) const {
  AeadContext* ctx = context(true);
  return ctx != nullptr && seal_with(*ctx, nullptr, counter_nonce(counter), {}, plaintext, out);
}

bool CounterAead::open(std::uint64_t counter, std::span<const std::uint8_t> sealed,
                       std::span<std::uint8_t> out) const {
  AeadContext* ctx = context(false);
  return ctx != nullptr && open_with(*ctx, nullptr, counter_nonce(counter), {}, sealed, out);
}

void load_aead() {
  (void)provider_chacha_poly();
}

void forget_thread_keys() {
  // A thread that never sealed holds no key, and must not make contexts just to wipe them.
  if (!thread_contexts) return;
  KeyedContexts& c = *thread_contexts;
  if (c.enc_id == 0 && c.dec_id == 0) return;
  const AeadKey zero{};
  if (!c.enc.init(zero.data(), nullptr) || !c.dec.init(zero.data(), nullptr)) std::abort();
  c.enc_id = c.dec_id = 0;
}

}  // namespace tarnwick_core::crypto
