// The crypto wrappers against published vectors and, where it has the same primitive,
// against libsodium as a second implementation.
#include <gtest/gtest.h>
#include <sodium.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "crypto/aead.hpp"
#include "crypto/blake2s.hpp"
#include "crypto/random.hpp"
#include "crypto/secret.hpp"
#include "crypto/sha256.hpp"
#include "crypto/x25519.hpp"

namespace tc = tarnwick_core::crypto;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Takes two digits at a time, so "0708" gives the bytes 7 and 8. A lone last digit is dropped, and
// std::stoi throws on a pair that does not start with a hex digit.
Bytes hex(std::string_view h) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

// Fixed-size form of hex(). A literal of the wrong length fails the test through EXPECT_EQ, while
// the min keeps the copy within both buffers and leaves missing bytes zero.
template <std::size_t N>
std::array<std::uint8_t, N> arr(std::string_view h) {
  Bytes b = hex(h);
  std::array<std::uint8_t, N> a{};
  EXPECT_EQ(b.size(), N);
  std::copy_n(b.begin(), std::min(N, b.size()), a.begin());
  return a;
}

// Works on vectors and arrays of bytes alike and writes the high half first, so byte i starts at
// character 2 * i. Tests that cut a substring out of the result rely on this.
template <class C>
std::string to_hex(const C& c) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (std::uint8_t b : c) {
    s.push_back(d[b >> 4]);
    s.push_back(d[b & 15]);
  }
  return s;
}

Bytes random_vec(std::size_t n) {
  Bytes b(n);
  tc::random_bytes(b);
  return b;
}

// The bytes 0, 1, 2 and so on, the input pattern of the BLAKE2s vectors. The cast wraps at 256, so
// range(256) ends with 0xff just before a repeat would begin.
Bytes range(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i);
  return b;
}

class CryptoTest : public ::testing::Test {
 protected:
  // sodium_init returns 0 the first time, 1 if the library was already initialised and -1 on
  // failure, so anything from 0 up is good. It has to run before the other libsodium calls.
  static void SetUpTestSuite() { ASSERT_GE(sodium_init(), 0); }
};

TEST_F(CryptoTest, X25519MatchesRfc7748) {
  const auto a = arr<32>("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const auto b = arr<32>("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  EXPECT_EQ(to_hex(tc::x25519_public_key(a)),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(to_hex(tc::x25519_public_key(b)),
            "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  tc::X25519Key shared{};
  // The peer's public key is derived here, not copied from the vector, so this one call ties key
  // derivation and the exchange together.
  ASSERT_TRUE(tc::x25519(a, tc::x25519_public_key(b), shared));
  EXPECT_EQ(to_hex(shared), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
}

TEST_F(CryptoTest, X25519MatchesLibsodiumAndRefusesLowOrderPoints) {
  for (int i = 0; i < 16; ++i) {
    tc::X25519Key priv{}, peer_priv{}, ours{}, theirs{};
    tc::random_bytes(priv);
    tc::random_bytes(peer_priv);
    const auto peer_pub = tc::x25519_public_key(peer_priv);
    ASSERT_TRUE(tc::x25519(priv, peer_pub, ours));
    // libsodium gets the same private key and peer point, so a difference can only come from the
    // exchange itself.
    ASSERT_EQ(crypto_scalarmult(theirs.data(), priv.data(), peer_pub.data()), 0);
    EXPECT_EQ(ours, theirs);
    // With the private key's public half given, as the handshake calls it.
    tc::X25519Key given{};
    ASSERT_TRUE(tc::x25519(priv, tc::x25519_public_key(priv), peer_pub, given));
    EXPECT_EQ(given, theirs);
  }
  tc::X25519Key priv{}, zero{}, shared{};
  tc::random_bytes(priv);
  // Both overloads must report a low-order peer point by returning false, so callers have to check
  // the result before they use the shared secret.
  EXPECT_FALSE(tc::x25519(priv, zero, shared));
  EXPECT_FALSE(tc::x25519(priv, tc::x25519_public_key(priv), zero, shared));
}

TEST_F(CryptoTest, ChaChaPolyMatchesRfc8439) {
  const std::string text =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
      "future, sunscreen would be it.";
  const Bytes pt(text.begin(), text.end());
  const auto key = arr<32>("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  const auto nonce = arr<12>("070000004041424344454647");
  const Bytes aad = hex("50515253c0c1c2c3c4c5c6c7");
  // The sealed form is the ciphertext, as long as the plaintext, followed by a 16-byte tag.
  // Callers size the output themselves.
  Bytes sealed(pt.size() + 16);
  ASSERT_TRUE(tc::chacha20poly1305_seal(key, nonce, aad, pt, sealed));
  // Two hex characters stand for a byte: the first 32 cover 16 bytes of ciphertext, and the tag
  // starts at character pt.size() * 2.
  EXPECT_EQ(to_hex(sealed).substr(0, 32), "d31a8d34648e60db7b86afbc53ef7ec2");
  EXPECT_EQ(to_hex(sealed).substr(pt.size() * 2), "1ae10b594f09e26a7e902ecbd0600691");
  Bytes opened(pt.size());
  ASSERT_TRUE(tc::chacha20poly1305_open(key, nonce, aad, sealed, opened));
  EXPECT_EQ(opened, pt);
}

TEST_F(CryptoTest, ChaChaPolyMatchesLibsodiumBothWays) {
  // Sizes on and beside the 16-byte Poly1305 block and the 64-byte ChaCha20 block, plus empty
  // input and a long one. The associated data varies along with them: 63 gives 23 bytes, 1420
  // gives 20, and 0 gives none.
  for (std::size_t len : {0u, 1u, 15u, 16u, 63u, 64u, 1420u}) {
    const Bytes key = random_vec(32), pt = random_vec(len), aad = random_vec(len % 40);
    tc::AeadNonce nonce{};
    tc::random_bytes(nonce);
    Bytes ours(len + 16), theirs(len + 16);
    ASSERT_TRUE(tc::chacha20poly1305_seal(std::span<const std::uint8_t, 32>(key.data(), 32), nonce,
                                          aad, pt, ours));
    unsigned long long out_len = 0;
    crypto_aead_chacha20poly1305_ietf_encrypt(theirs.data(), &out_len, pt.data(), pt.size(),
                                              aad.data(), aad.size(), nullptr, nonce.data(),
                                              key.data());
    EXPECT_EQ(ours, theirs) << len;
    Bytes back(len);
    // Opens libsodium's output instead of our own, so a mistake shared by our seal and open could
    // not hide.
    EXPECT_TRUE(tc::chacha20poly1305_open(std::span<const std::uint8_t, 32>(key.data(), 32), nonce,
                                          aad, theirs, back));
    EXPECT_EQ(back, pt);
  }
}

TEST_F(CryptoTest, ChaChaPolyRefusesAnyFlippedBitAndZeroesTheOutput) {
  const Bytes key = random_vec(32), pt = random_vec(40), aad = random_vec(7);
  const tc::AeadNonce nonce = tc::counter_nonce(9);
  const std::span<const std::uint8_t, 32> k(key.data(), 32);
  Bytes sealed(pt.size() + 16);
  ASSERT_TRUE(tc::chacha20poly1305_seal(k, nonce, aad, pt, sealed));
  // 40 bytes of plaintext and 16 of tag make 448 single-bit changes, so both the ciphertext and
  // the tag are covered.
  for (std::size_t bit = 0; bit < sealed.size() * 8; ++bit) {
    Bytes bad = sealed;
    // Bit 13, for example, is byte 1 with mask 0x20.
    bad[bit / 8] ^= std::uint8_t(1u << (bit % 8));
    // Filled with a non-zero pattern so that the zeroes expected below prove that the failed open
    // cleared the buffer.
    Bytes out(pt.size(), 0xAA);
    EXPECT_FALSE(tc::chacha20poly1305_open(k, nonce, aad, bad, out)) << bit;
    EXPECT_EQ(out, Bytes(pt.size(), 0)) << bit;
  }
  // The ciphertext is intact from here on: a change in the associated data or in the nonce alone
  // must also be refused.
  Bytes out(pt.size());
  Bytes other_aad = aad;
  other_aad[0] ^= 1;
  EXPECT_FALSE(tc::chacha20poly1305_open(k, nonce, other_aad, sealed, out));
  EXPECT_FALSE(tc::chacha20poly1305_open(k, tc::counter_nonce(10), aad, sealed, out));
  // 15 bytes cannot even hold the tag. The length has to be checked before 16 is subtracted, since
  // an unsigned 15 - 16 would wrap to a huge size.
  Bytes short_out(3);
  EXPECT_FALSE(tc::chacha20poly1305_open(k, nonce, aad, Bytes(15), short_out));
}

TEST_F(CryptoTest, CounterAeadMatchesOneShotAndLibsodiumAcrossRekeys) {
  tc::CounterAead aead;
  // Before its first key it has no contexts: nothing is sealed or opened, clearing is harmless.
  {
    const Bytes pt = random_vec(20);
    Bytes sealed(pt.size() + 16), opened(pt.size());
    EXPECT_FALSE(aead.seal(0, pt, sealed));
    EXPECT_FALSE(aead.open(0, sealed, opened));
    aead.clear();
  }
  // The same object is keyed again each round, so a context left over from the previous key would
  // show as a mismatch with libsodium. Starting again at counter 0 is fine because the key is new.
  for (int round = 0; round < 3; ++round) {
    const Bytes key = random_vec(32);
    aead.set_key(std::span<const std::uint8_t, 32>(key.data(), 32));
    // The last counter has eight different bytes, so a wrong byte order in the nonce cannot go
    // unnoticed.
    for (std::uint64_t counter : {0ull, 1ull, 255ull, 0x0102030405060708ull}) {
      const Bytes pt = random_vec(100 + counter % 7);
      Bytes ours(pt.size() + 16), theirs(pt.size() + 16);
      ASSERT_TRUE(aead.seal(counter, pt, ours));
      const auto nonce = tc::counter_nonce(counter);
      unsigned long long n = 0;
      crypto_aead_chacha20poly1305_ietf_encrypt(theirs.data(), &n, pt.data(), pt.size(), nullptr, 0,
                                                nullptr, nonce.data(), key.data());
      EXPECT_EQ(ours, theirs);
      // In place, as the engine opens transport data.
      Bytes inplace = theirs;
      // Input and output start at the same address, and the output is 16 bytes shorter because the
      // tag is not written out.
      ASSERT_TRUE(aead.open(counter, inplace,
                            std::span<std::uint8_t>(inplace.data(), inplace.size() - 16)));
      EXPECT_TRUE(std::equal(pt.begin(), pt.end(), inplace.begin()));
      Bytes out(pt.size());
      // The neighbouring counter gives another nonce, so the tag does not match.
      EXPECT_FALSE(aead.open(counter + 1, theirs, out));
      // A failed open leaves the context usable.
      EXPECT_TRUE(aead.open(counter, theirs, out));
    }
  }
  // Four zero bytes come first, then the 64-bit counter with its lowest byte first.
  EXPECT_EQ(to_hex(tc::counter_nonce(0x0102030405060708ull)), "000000000807060504030201");
}

// Several keys on one thread and one key on several threads, as the crypto workers use them:
// each thread keys its contexts per key it meets.
TEST_F(CryptoTest, CounterAeadKeysTakeTurnsAndThreadsShareAKey) {
  const Bytes k1 = random_vec(32), k2 = random_vec(32);
  tc::CounterAead a, b;
  a.set_key(std::span<const std::uint8_t, 32>(k1.data(), 32));
  b.set_key(std::span<const std::uint8_t, 32>(k2.data(), 32));
  // An id goes with the key and not with the object: two keys differ, while a copy keeps the id of
  // its source.
  EXPECT_NE(a.id(), b.id());
  const tc::CounterAead copy = a;
  EXPECT_EQ(copy.id(), a.id());
  const Bytes pt = random_vec(1400);
  // The reference result for one counter, with no associated data, as CounterAead takes none.
  const auto sodium_seal = [&](const Bytes& key, std::uint64_t counter) {
    Bytes out(pt.size() + 16);
    const auto nonce = tc::counter_nonce(counter);
    unsigned long long n = 0;
    crypto_aead_chacha20poly1305_ietf_encrypt(out.data(), &n, pt.data(), pt.size(), nullptr, 0,
                                              nullptr, nonce.data(), key.data());
    return out;
  };
  // Returns a bool in place of asserting, so each thread yields one verdict that the main thread
  // can count.
  const auto check = [&](std::uint64_t base) {
    for (std::uint64_t c = base; c < base + 50; ++c) {
      Bytes x(pt.size() + 16), y(pt.size() + 16);
      if (!a.seal(c, pt, x) || !b.seal(c, pt, y)) return false;
      if (x != sodium_seal(k1, c) || y != sodium_seal(k2, c)) return false;
      Bytes back(pt.size());
      // The copy must open what the original sealed, and the other key must refuse it. The
      // plaintext is compared before b.open gets the same buffer for its output.
      if (!copy.open(c, x, back) || back != pt || b.open(c, x, back)) return false;
      // Forgetting after each pass makes the next one work without the keys this thread held, so
      // coming back from that state is tested 50 times per thread.
      tc::forget_thread_keys();
    }
    return true;
  };
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  // Thread t uses the counters from t * 1000 to t * 1000 + 49, so no two threads seal under the
  // same key and counter.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] { good += check(std::uint64_t(t) * 1000) ? 1 : 0; });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(good.load(), 4);

  // Clearing works on this copy alone, although it shares its key and id with the original.
  tc::CounterAead cleared = a;
  cleared.clear();
  Bytes out(pt.size() + 16);
  EXPECT_FALSE(cleared.seal(0, pt, out));
  EXPECT_TRUE(a.seal(0, pt, out));  // the original keeps its key
}

TEST_F(CryptoTest, HChaChaAndXChaChaPolyMatchLibsodium) {
  for (int i = 0; i < 8; ++i) {
    const Bytes key = random_vec(32), in = random_vec(16);
    std::array<std::uint8_t, 32> theirs{};
    // The null last argument selects the standard ChaCha constants.
    crypto_core_hchacha20(theirs.data(), in.data(), key.data(), nullptr);
    EXPECT_EQ(tc::hchacha20(std::span<const std::uint8_t, 32>(key.data(), 32),
                            std::span<const std::uint8_t, 16>(in.data(), 16)),
              theirs);

    // The lengths run 3, 19, 35 up to 115, so each message ends in a partial 16-byte block.
    const Bytes pt = random_vec(16 * i + 3), aad = random_vec(16);
    tc::XAeadNonce nonce{};
    tc::random_bytes(nonce);
    Bytes ours(pt.size() + 16), sod(pt.size() + 16);
    const std::span<const std::uint8_t, 32> k(key.data(), 32);
    ASSERT_TRUE(tc::xchacha20poly1305_seal(k, nonce, aad, pt, ours));
    unsigned long long n = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(sod.data(), &n, pt.data(), pt.size(), aad.data(),
                                               aad.size(), nullptr, nonce.data(), key.data());
    EXPECT_EQ(ours, sod);
    Bytes back(pt.size());
    EXPECT_TRUE(tc::xchacha20poly1305_open(k, nonce, aad, sod, back));
    EXPECT_EQ(back, pt);
    // One changed ciphertext bit in libsodium's output is enough for our open to refuse it.
    sod[0] ^= 0x80;
    EXPECT_FALSE(tc::xchacha20poly1305_open(k, nonce, aad, sod, back));
  }
}

TEST_F(CryptoTest, Blake2sMatchesReferenceVectors) {
  const std::string abc = "abc";
  EXPECT_EQ(to_hex(tc::blake2s256(
                {tc::Bytes(reinterpret_cast<const std::uint8_t*>(abc.data()), abc.size())})),
            "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
  EXPECT_EQ(to_hex(tc::blake2s256({})),
            "69217a3079908094e11121d042354a7c1f55b6482ca1a51e1b250dfd1ed0eef9");
  const Bytes data = range(256);
  EXPECT_EQ(to_hex(tc::blake2s256({tc::Bytes(data.data(), 1)})),
            "e34d74dbaf4ff4c6abd871cc220451d2ea2648846c7757fbaac82fe51ad64bea");
  // 63 bytes is one short of the 64-byte BLAKE2s block, so the final block is nearly full.
  EXPECT_EQ(to_hex(tc::blake2s256({tc::Bytes(data.data(), 63)})),
            "e57cb79487dd57902432b250733813bd96a84efce59f650fac26e6696aefafc3");
  // Parts hash as their concatenation.
  EXPECT_EQ(tc::blake2s256({tc::Bytes(data.data(), 20), tc::Bytes(data.data() + 20, 43)}),
            tc::blake2s256({tc::Bytes(data.data(), 63)}));

  const Bytes key = range(32);
  struct Kat {
    std::size_t len;
    const char* hash;
  };
  // The key fills a block of its own ahead of the message, so length 0 still hashes one block.
  // Every row uses the same key and a prefix of the same data.
  for (const Kat& k :
       {Kat{0, "48a8997da407876b3d79c0d92325ad3b89cbb754d86ab71aee047ad345fd2c49"},
        Kat{1, "40d15fee7c328830166ac3f918650f807e7e01e177258cdc0a39b11f598066f1"},
        Kat{2, "6bb71300644cd3991b26ccd4d274acd1adeab8b1d7914546c1198bbe9fc9d803"},
        Kat{63, "c65382513f07460da39833cb666c5ed82e61b9e998f4b0c4287cee56c3cc9bcd"}}) {
    std::array<std::uint8_t, 32> out{};
    tc::blake2s_keyed(key, {tc::Bytes(data.data(), k.len)}, out);
    EXPECT_EQ(to_hex(out), k.hash) << k.len;
  }
}

TEST_F(CryptoTest, ShortKeyedBlake2sIsItsOwnHashNotATruncation) {
  // The output length is a parameter of BLAKE2s, so a 16-byte MAC is not a prefix of the
  // 32-byte one; mixing them up would break MAC1 against every other implementation.
  const Bytes key = range(32), msg = random_vec(50);
  std::array<std::uint8_t, 32> long_mac{};
  tc::blake2s_keyed(key, {msg}, long_mac);
  const tc::Mac16 mac = tc::blake2s_mac(key, {msg});
  // The range of mac sets the length, so just the first 16 bytes of the long MAC are compared.
  EXPECT_FALSE(std::equal(mac.begin(), mac.end(), long_mac.begin()));
  EXPECT_EQ(mac, tc::blake2s_mac(key, {tc::Bytes(msg.data(), 10), tc::Bytes(msg.data() + 10, 40)}));
}

// HMAC written out by its definition over our BLAKE2s, to check the OpenSSL HMAC wrapper.
tc::Hash32 hmac_by_definition(const Bytes& key, const Bytes& msg) {
  Bytes k = key;
  // HMAC wants a key of exactly one 64-byte block. A longer key is hashed first, so 65 bytes
  // become 32, and the resize then pads with zeroes; a key of 64 bytes stays as it is.
  if (k.size() > 64) {
    const auto h = tc::blake2s256({k});
    k.assign(h.begin(), h.end());
  }
  k.resize(64, 0);
  Bytes ipad(64), opad(64);
  for (int i = 0; i < 64; ++i) {
    ipad[i] = k[i] ^ 0x36;
    opad[i] = k[i] ^ 0x5c;
  }
  // The inner hash covers the inner pad and the message, and the outer one covers the outer pad
  // and that digest. Passing them as separate parts equals hashing them joined.
  const auto inner = tc::blake2s256({ipad, msg});
  return tc::blake2s256({opad, inner});
}

TEST_F(CryptoTest, HmacBlake2sFollowsTheHmacDefinition) {
  // 64 is the longest key used as it is and 65 the shortest that is hashed first; the empty key is
  // padding alone.
  for (std::size_t klen : {0u, 16u, 32u, 64u, 65u}) {
    const Bytes key = random_vec(klen), msg = random_vec(klen + 5);
    EXPECT_EQ(tc::hmac_blake2s(key, {msg}), hmac_by_definition(key, msg)) << klen;
  }
}

TEST_F(CryptoTest, HkdfChainsHmacOutputs) {
  tc::Hash32 key{};
  tc::random_bytes(key);
  const Bytes input = random_vec(32);
  tc::Hash32 a{}, b{}, c{};
  tc::hkdf(key, input, &a, &b, &c);
  // The extract step: its result keys all the outputs, each of which hashes the output before it
  // followed by a counter byte that starts at 1. The first has no predecessor and hashes the
  // counter alone.
  const tc::Hash32 t0 = tc::hmac_blake2s(key, {input});
  const std::uint8_t one = 1, two = 2, three = 3;
  const tc::Hash32 t1 = tc::hmac_blake2s(t0, {tc::Bytes(&one, 1)});
  const tc::Hash32 t2 = tc::hmac_blake2s(t0, {t1, tc::Bytes(&two, 1)});
  const tc::Hash32 t3 = tc::hmac_blake2s(t0, {t2, tc::Bytes(&three, 1)});
  EXPECT_EQ(a, t1);
  EXPECT_EQ(b, t2);
  EXPECT_EQ(c, t3);
  // Writing the first output over the key, as the handshake does with its chaining key.
  tc::Hash32 ck = key, k2{};
  // ck is both the input key and the first output, so hkdf must be done with the key before it
  // writes there. Asking for two outputs must give the same first two values as asking for three.
  tc::hkdf(ck, input, &ck, &k2);
  EXPECT_EQ(ck, t1);
  EXPECT_EQ(k2, t2);
}

TEST_F(CryptoTest, Sha256MatchesLibsodium) {
  for (std::size_t len : {0u, 3u, 64u, 1000u}) {
    const Bytes msg = random_vec(len);
    std::array<std::uint8_t, 32> theirs{};
    crypto_hash_sha256(theirs.data(), msg.data(), msg.size());
    EXPECT_EQ(tc::sha256(msg), theirs);
  }
  EXPECT_EQ(to_hex(tc::sha256({})),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST_F(CryptoTest, ConstantTimeEqualAndZeroing) {
  const Bytes a = {1, 2, 3}, b = {1, 2, 4}, c = {1, 2};
  EXPECT_TRUE(tc::constant_time_equal(a, a));
  EXPECT_FALSE(tc::constant_time_equal(a, b));
  // Different lengths compare as unequal, even when one input is a prefix of the other.
  EXPECT_FALSE(tc::constant_time_equal(a, c));
  EXPECT_TRUE(tc::constant_time_equal(Bytes{}, Bytes{}));
  tc::SecretBytes<8> s;
  // A non-zero fill comes first, as otherwise the check after wipe would pass without any
  // clearing.
  s.fill(0x5a);
  s.wipe();
  // The extra parentheses keep the comma in the template arguments from splitting the macro's
  // arguments.
  EXPECT_EQ(s, (std::array<std::uint8_t, 8>{}));
}

}  // namespace
