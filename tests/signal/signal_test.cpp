/*
 * Checks the sealing of connection signals between two devices, from key derivation through the
 * encrypted payload to the JSON inside it. A payload is base64 of a 12-byte nonce, the ciphertext
 * and a 16-byte tag, and either device of the pair can open it with its own private key and the
 * other's public key. The tests cover round trips, damaged and short payloads, agreement with
 * libsodium in both directions, and a fixed key vector. The JSON reader and writer, the log form
 * and the key conversions are tested without any sealing.
 */
#include "signal/signal.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>
#include <vector>

#include "crypto/blake2s.hpp"
#include "crypto/random.hpp"
#include "util/base64.hpp"

namespace {

namespace ts = tarnwick_core::signal;
namespace tc = tarnwick_core::crypto;
using Bytes = std::vector<std::uint8_t>;

struct Device {
  tc::X25519Key priv{};
  ts::PeerKey pub{};
  Device() {
    // The public key is derived from the random private one, so the order of these two lines
    // matters.
    tc::random_bytes(priv);
    pub = tc::x25519_public_key(priv);
  }
};

// Opens a payload as the given device and records a test failure if that does not work. The error
// text is read only when the expectation fails, since gtest evaluates the streamed part only then;
// on success that std::get would throw. After a failure a default signal is returned, so the
// calling test carries on instead of ending in an exception.
ts::IceSignal must_open(const Device& me, const ts::PeerKey& from, const std::string& payload) {
  auto r = ts::open_signal(me.priv, from, payload);
  EXPECT_TRUE(std::holds_alternative<ts::IceSignal>(r)) << std::get<ts::OpenSignalError>(r).message;
  return std::holds_alternative<ts::IceSignal>(r) ? std::get<ts::IceSignal>(r) : ts::IceSignal{};
}

// The counterpart of must_open: an unexpected success is recorded as a failure and answered with a
// default error, so callers can go on to compare kind and message.
ts::OpenSignalError must_fail(const Device& me, const ts::PeerKey& from,
                              const std::string& payload) {
  auto r = ts::open_signal(me.priv, from, payload);
  EXPECT_TRUE(std::holds_alternative<ts::OpenSignalError>(r));
  return std::holds_alternative<ts::OpenSignalError>(r) ? std::get<ts::OpenSignalError>(r)
                                                        : ts::OpenSignalError{};
}

const ts::IceSignal kCandidate =
    ts::Candidate{"candidate:1 1 udp 2130706431 192.0.2.7 51820 typ host ufrag abcd"};
const ts::IceSignal kCreds = ts::Creds{"abcd", "s3cr3t-password-value"};

class SignalTest : public ::testing::Test {
 protected:
  // sodium_init gives 0 the first time and 1 if the library is already initialised, so both count
  // as success. It runs before the first fixture object, and so before any device draws its random
  // key.
  static void SetUpTestSuite() { ASSERT_GE(sodium_init(), 0); }
  Device a_, b_, c_;
};

TEST_F(SignalTest, SealedByAOpensOnBAndOnAButNotOnAThirdDevice) {
  for (const ts::IceSignal& s : {kCandidate, kCreds}) {
    auto sealed = ts::seal_signal(a_.priv, b_.pub, s);
    ASSERT_TRUE(sealed.ok());
    EXPECT_EQ(must_open(b_, a_.pub, *sealed), s);
    EXPECT_EQ(must_open(a_, b_.pub, *sealed), s);  // the key is the pair's, both ways
    // The third device combines its own private key with A's public key, which gives a different
    // shared key, so the tag does not match.
    const auto e = must_fail(c_, a_.pub, *sealed);
    EXPECT_EQ(e.kind, ts::OpenSignalError::Kind::Payload);
    EXPECT_EQ(e.message, "failed to open signal payload: authentication failed");
  }
}

TEST_F(SignalTest, ABatchSealedWithOneDerivedKeyOpensSignalBySignal) {
  const tc::SecretBytes<32> key(ts::derive_signal_key(a_.priv, b_.pub));
  for (const ts::IceSignal& s : {kCreds, kCandidate}) {
    auto sealed = ts::seal_signal_with_key(key, s);
    ASSERT_TRUE(sealed.ok());
    // must_open derives the key anew from B's side, so this also shows that the key held by the
    // caller is the one seal_signal would have used.
    EXPECT_EQ(must_open(b_, a_.pub, *sealed), s);
  }
}

TEST_F(SignalTest, EverySealingUsesAFreshNonce) {
  auto one = ts::seal_signal(a_.priv, b_.pub, kCreds);
  auto two = ts::seal_signal(a_.priv, b_.pub, kCreds);
  ASSERT_TRUE(one.ok() && two.ok());
  // Key and text are the same both times, so only the nonce can make the results differ. Repeating
  // a nonce under one key would break ChaCha20-Poly1305, as both texts would be encrypted with the
  // same key stream.
  EXPECT_NE(*one, *two);
  EXPECT_EQ(must_open(b_, a_.pub, *one), kCreds);
  EXPECT_EQ(must_open(b_, a_.pub, *two), kCreds);
}

TEST_F(SignalTest, AnyFlippedBitFailsAsAnAeadError) {
  auto sealed = ts::seal_signal(a_.priv, b_.pub, kCandidate);
  ASSERT_TRUE(sealed.ok());
  const Bytes raw = *tarnwick_core::base64_decode(*sealed);
  // Walks over nonce, ciphertext and tag alike. The flip is made in the decoded bytes and encoded
  // again, so base64 decoding succeeds and the failure comes from authentication. Bit 13, for
  // example, is in byte 1 with mask 1 << 5, or 32.
  for (std::size_t bit = 0; bit < raw.size() * 8; ++bit) {
    Bytes bad = raw;
    bad[bit / 8] ^= std::uint8_t(1u << (bit % 8));
    const auto e = must_fail(b_, a_.pub, tarnwick_core::base64_encode(bad));
    EXPECT_EQ(e.kind, ts::OpenSignalError::Kind::Payload) << bit;
    // rfind with position 0 tests for a prefix; what follows the colon is left open here.
    EXPECT_EQ(e.message.rfind("failed to open signal payload: ", 0), 0u) << bit;
  }
}

TEST_F(SignalTest, PayloadLengthsAroundNonceAndTag) {
  const auto payload = [](std::size_t n) { return tarnwick_core::base64_encode(Bytes(n, 7)); };
  // Exactly 12 bytes would hold a nonce but nothing after it, and that already counts as too
  // short.
  EXPECT_EQ(must_fail(b_, a_.pub, payload(12)).message,
            "sealed payload too short to contain a nonce");
  // These leave 1, 8 and 15 bytes after the nonce, fewer than the 16 of a tag. They get past the
  // length check above and fail as an opening error instead.
  for (std::size_t n : {13u, 20u, 27u})
    EXPECT_EQ(must_fail(b_, a_.pub, payload(n)).message.rfind("failed to open signal payload: ", 0),
              0u);
  // Not base64 at all, and base64 with non-zero trailing bits.
  EXPECT_EQ(must_fail(b_, a_.pub, "***").kind, ts::OpenSignalError::Kind::Payload);
  // Q is 010000 and R is 010001: the first eight bits give one byte, and the four left over are
  // 0001. The strict form of that byte is "QQ==".
  EXPECT_EQ(must_fail(b_, a_.pub, "QR==").kind, ts::OpenSignalError::Kind::Payload);

  // A correctly sealed empty text (28 bytes) opens, then fails as JSON.
  const auto key = ts::derive_signal_key(a_.priv, b_.pub);
  // The 28 bytes are a 12-byte nonce, no ciphertext and a 16-byte tag.
  Bytes sealed(28);
  tc::random_bytes(std::span(sealed).first(12));
  unsigned long long n = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(sealed.data() + 12, &n, nullptr, 0, nullptr, 0, nullptr,
                                            sealed.data(), key.data());
  const auto e = must_fail(b_, a_.pub, tarnwick_core::base64_encode(sealed));
  // The Json kind is reached only after authentication has succeeded, which separates it from the
  // Payload failures above.
  EXPECT_EQ(e.kind, ts::OpenSignalError::Kind::Json);
}

TEST_F(SignalTest, FormatIsOpenableByAnIndependentImplementation) {
  // Key: BLAKE2s-256 of the 18-byte label and the X25519 secret (libsodium's); sealed with
  // libsodium's ChaCha20-Poly1305, empty associated data. What other devices send.
  std::array<std::uint8_t, 32> shared{};
  ASSERT_EQ(crypto_scalarmult(shared.data(), a_.priv.data(), b_.pub.data()), 0);
  const std::string label = "tarnwick-ice-seal1";
  // The two pieces are hashed in this order, label first; swapping them would give another key.
  const auto key = tc::blake2s256(
      {tc::Bytes(reinterpret_cast<const std::uint8_t*>(label.data()), label.size()), shared});
  EXPECT_EQ(key, ts::derive_signal_key(a_.priv, b_.pub));
  EXPECT_EQ(key, ts::derive_signal_key(b_.priv, a_.pub));

  // The tag comes last and there is an unknown member, so the reader may depend neither on the
  // order nor on knowing every name.
  const std::string json =
      R"({"sdp":"candidate:9 1 udp 1 198.51.100.1 9 typ host","x":"y","t":"candidate"})";
  // Nonce, ciphertext as long as the text, then the tag. The encrypt call writes the last two
  // together, starting at offset 12.
  Bytes sealed(12 + json.size() + 16);
  tc::random_bytes(std::span(sealed).first(12));
  unsigned long long n = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(
      sealed.data() + 12, &n, reinterpret_cast<const std::uint8_t*>(json.data()), json.size(),
      nullptr, 0, nullptr, sealed.data(), key.data());
  EXPECT_EQ(must_open(b_, a_.pub, tarnwick_core::base64_encode(sealed)),
            ts::IceSignal(ts::Candidate{"candidate:9 1 udp 1 198.51.100.1 9 typ host"}));

  // And what we seal, libsodium opens to our JSON text.
  auto ours = ts::seal_signal(a_.priv, b_.pub, kCreds);
  ASSERT_TRUE(ours.ok());
  const Bytes raw = *tarnwick_core::base64_decode(*ours);
  // Taking off nonce and tag (12 + 16) leaves the exact length of the text, so the comparison
  // below sees no padding.
  std::string plain(raw.size() - 28, '\0');
  ASSERT_EQ(crypto_aead_chacha20poly1305_ietf_decrypt(reinterpret_cast<std::uint8_t*>(plain.data()),
                                                      &n, nullptr, raw.data() + 12, raw.size() - 12,
                                                      nullptr, 0, raw.data(), key.data()),
            0);
  EXPECT_EQ(plain, R"({"t":"creds","ufrag":"abcd","pass":"s3cr3t-password-value"})");
}

TEST_F(SignalTest, KeyDerivationVectorIsStable) {
  // RFC 7748's two private keys; pins the label and the construction.
  tc::X25519Key alice{}, bob{};
  const char* ha = "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a";
  const char* hb = "5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb";
  for (int i = 0; i < 32; ++i) {
    // Two hex digits make one byte: for i = 1 this reads "07" at offset 2 and stores 7.
    alice[i] = static_cast<std::uint8_t>(std::stoi(std::string(ha + 2 * i, 2), nullptr, 16));
    bob[i] = static_cast<std::uint8_t>(std::stoi(std::string(hb + 2 * i, 2), nullptr, 16));
  }
  const auto k1 = ts::derive_signal_key(alice, tc::x25519_public_key(bob));
  const auto k2 = ts::derive_signal_key(bob, tc::x25519_public_key(alice));
  EXPECT_EQ(k1, k2);
  // The form that is handed the private key's own public key derives the same key.
  EXPECT_EQ(ts::derive_signal_key(alice, tc::x25519_public_key(alice), tc::x25519_public_key(bob)),
            k1);
  // Comparing k1 with k2 would miss a change that affects both sides alike. This fixed value
  // catches it.
  EXPECT_EQ(tarnwick_core::base64_encode(k1), "mMud3mMhAuTPgaeRVFjnuELnzWoCQUydUcWXHwRiR7U=");
}

TEST(IceSignalJson, WritesTagFirstCompact) {
  // The result is compared as text, so member order and the absence of spaces are part of what is
  // checked.
  EXPECT_EQ(ts::write_ice_signal(kCreds),
            R"({"t":"creds","ufrag":"abcd","pass":"s3cr3t-password-value"})");
  EXPECT_EQ(ts::write_ice_signal(ts::Candidate{"candidate:1 \"q\""}),
            R"({"t":"candidate","sdp":"candidate:1 \"q\""})");
}

TEST(IceSignalJson, ReadingRules) {
  struct Case {
    const char* json;
    bool ok;
  };
  // The first two cases show that member order is free and unknown members are ignored. The others
  // each break one rule: a missing member or tag, an unknown tag, a wrong type, something that is
  // not an object, text after the end, empty input, a repeated member or a null.
  for (const Case& c : {
           Case{R"({"sdp":"candidate:x","t":"candidate","other":1})", true},
           Case{R"({"pass":"p","extra":[1],"ufrag":"u","t":"creds"})", true},
           Case{R"({"t":"creds","ufrag":"u"})", false},
           Case{R"({"ufrag":"u","pass":"p"})", false},
           Case{R"({"t":"offer","sdp":"x"})", false},
           Case{R"({"t":"candidate","sdp":5})", false},
           Case{R"({"t":7,"sdp":"x"})", false},
           Case{R"(["t","candidate"])", false},
           Case{R"({"t":"candidate","sdp":"x"} trailing)", false},
           Case{"", false},
           // The strict record rules apply here too.
           Case{R"({"t":"candidate","sdp":"x","sdp":"y"})", false},
           Case{R"({"t":"candidate","t":"candidate","sdp":"x"})", false},
           Case{R"({"t":"candidate","sdp":null})", false},
       }) {
    auto r = ts::read_ice_signal(c.json);
    EXPECT_EQ(r.ok(), c.ok) << c.json;
    if (!r.ok()) {
      EXPECT_FALSE(r.error().empty());
    }
  }
  auto r = ts::read_ice_signal(R"({"sdp":"candidate:x","t":"candidate","other":1})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, ts::IceSignal(ts::Candidate{"candidate:x"}));
}

TEST(IceSignalJson, LogFormNeverShowsThePassword) {
  // The password is left out altogether and not masked; a candidate, by contrast, is logged in
  // full.
  EXPECT_EQ(ts::fmt_ice_signal(kCreds), "creds ufrag=abcd");
  EXPECT_EQ(ts::fmt_ice_signal(kCreds).find("s3cr3t"), std::string::npos);
  EXPECT_EQ(ts::fmt_ice_signal(kCandidate),
            "candidate candidate:1 1 udp 2130706431 192.0.2.7 51820 typ host ufrag abcd");
}

TEST(SignalKeys, FromBytesAndBase64) {
  EXPECT_FALSE(ts::key_from_bytes(Bytes(31)).ok());
  EXPECT_FALSE(ts::key_from_bytes(Bytes(33)).ok());
  auto k = ts::key_from_bytes(Bytes(32, 0xff));
  ASSERT_TRUE(k.ok());
  // 32 bytes of 0xff are 256 one bits: 42 full groups of six, each written as "/", and four bits
  // left over. Padded with two zeros those are 111100, or 60, which is "8", followed by one "=".
  EXPECT_EQ(tarnwick_core::key_to_base64(*k, tarnwick_core::Base64Form::kStandard),
            "//////////////////////////////////////////8=");
}

}  // namespace
