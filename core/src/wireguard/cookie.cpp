/*
 * Authenticates handshake messages by the two 16-byte MACs in their last 32 bytes and passes
 * cookies between the ends. A CookieChecker derives its keys from its own public key and a
 * CookieSender from the peer's, so the two ends hold equal keys. The cookie sealed by write_reply
 * is opened by consume_reply and then keys MAC2 in add_macs, which mac2_valid checks. LoadMeter
 * judges separately, from the arrival rate alone, whether the session is under load.
 */
#include "wireguard/cookie.hpp"

#include <cstring>
#include <string_view>

#include "crypto/aead.hpp"
#include "crypto/random.hpp"
#include "wireguard/messages.hpp"

namespace tarnwick_core::wireguard {
namespace {

using crypto::Bytes;

Bytes label(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

crypto::Hash32 labelled_key(std::string_view l, const crypto::X25519Key& key) {
  return crypto::blake2s256({label(l), key});
}

// MAC1 covers everything before it; MAC2 everything before it (MAC1 included).
Bytes mac1_input(std::span<const std::uint8_t> m) {
  // The message must be at least 32 bytes long, or the subtraction wraps round. In a 148-byte
  // initiation MAC1 covers bytes 0 to 115 and MAC2 bytes 0 to 131.
  return m.first(m.size() - 32);
}
Bytes mac2_input(std::span<const std::uint8_t> m) {
  return m.first(m.size() - 16);
}

}  // namespace

CookieChecker::CookieChecker(const crypto::X25519Key& own_public)
    : mac1_key_(labelled_key("mac1----", own_public)),
      cookie_key_(labelled_key("cookie--", own_public)) {}

bool CookieChecker::mac1_valid(std::span<const std::uint8_t> message) const {
  const crypto::Mac16 mac = crypto::blake2s_mac(mac1_key_, {mac1_input(message)});
  return crypto::constant_time_equal(mac, message.subspan(message.size() - 32, 16));
}

crypto::Mac16 CookieChecker::cookie_for(std::span<const std::uint8_t> source, Instant now) {
  // A cookie is recomputed from the source address rather than stored per sender. Once the secret
  // is replaced, cookies made under the old one no longer verify.
  if (!secret_born_ || now - *secret_born_ >= kCookieSecretLifetime) {
    crypto::random_bytes(secret_);
    secret_born_ = now;
  }
  return crypto::blake2s_mac(secret_, {source});
}

bool CookieChecker::mac2_valid(std::span<const std::uint8_t> message,
                               std::span<const std::uint8_t> source, Instant now) {
  crypto::SecretBytes<16> cookie(cookie_for(source, now));
  const crypto::Mac16 mac = crypto::blake2s_mac(cookie, {mac2_input(message)});
  return crypto::constant_time_equal(mac, message.subspan(message.size() - 16, 16));
}

void CookieChecker::write_reply(std::span<const std::uint8_t> message, std::uint32_t receiver_index,
                                std::span<const std::uint8_t> source, Instant now,
                                std::span<std::uint8_t, 64> out) {
  crypto::SecretBytes<16> cookie(cookie_for(source, now));
  store_le32(out.data(), kTypeCookieReply);
  store_le32(out.data() + kCookieReceiver, receiver_index);
  crypto::XAeadNonce nonce{};
  crypto::random_bytes(nonce);
  std::memcpy(out.data() + kCookieNonce, nonce.data(), nonce.size());
  // The MAC1 of the message answered is the associated data: the reply only fits it.
  crypto::xchacha20poly1305_seal(cookie_key_, nonce, message.subspan(message.size() - 32, 16),
                                 cookie, out.subspan(kCookieEncrypted, 32));
}

CookieSender::CookieSender(const crypto::X25519Key& peer_public)
    : mac1_key_(labelled_key("mac1----", peer_public)),
      cookie_key_(labelled_key("cookie--", peer_public)) {}

void CookieSender::add_macs(std::span<std::uint8_t> message, Instant now) {
  const std::size_t n = message.size();
  // MAC1 has to be in the message before MAC2 is computed, since MAC2 covers it.
  last_mac1_ = crypto::blake2s_mac(mac1_key_, {mac1_input(message)});
  std::memcpy(message.data() + n - 32, last_mac1_.data(), 16);
  sent_any_ = true;
  if (has_cookie(now)) {
    const crypto::Mac16 mac2 = crypto::blake2s_mac(cookie_, {mac2_input(message)});
    std::memcpy(message.data() + n - 16, mac2.data(), 16);
  } else {
    std::memset(message.data() + n - 16, 0, 16);
  }
}

std::optional<ErrorKind> CookieSender::consume_reply(std::span<const std::uint8_t, 64> reply,
                                                     Instant now) {
  if (!sent_any_) return ErrorKind::UnexpectedResponse;
  crypto::XAeadNonce nonce{};
  std::memcpy(nonce.data(), reply.data() + kCookieNonce, nonce.size());
  crypto::SecretBytes<16> cookie;
  // Only a reply to the latest message opens, because last_mac1_ is the associated data. On
  // failure an earlier cookie stays in place.
  if (!crypto::xchacha20poly1305_open(cookie_key_, nonce, last_mac1_,
                                      reply.subspan(kCookieEncrypted, 32), cookie))
    return ErrorKind::DecryptionFailed;
  cookie_ = cookie;
  cookie_received_ = now;
  return std::nullopt;
}

bool CookieSender::has_cookie(Instant now) const {
  return cookie_received_ && now - *cookie_received_ < kCookieLifetime;
}

bool LoadMeter::record(Instant now) {
  if (last_) {
    const double elapsed = std::chrono::duration<double>(now - *last_).count();
    // The bucket starts with 10 tokens and regains one per 0.1 s, so ten messages at one instant
    // pass and the eleventh starts the hold. A message that finds less than one token spends
    // nothing but renews the hold.
    tokens_ = std::min<double>(kUnderLoadBurst, tokens_ + elapsed * kUnderLoadBurst);
  }
  last_ = now;
  if (tokens_ >= 1) {
    tokens_ -= 1;
  } else {
    under_load_until_ = now + kUnderLoadHold;
  }
  return under_load_until_ && now < *under_load_until_;
}

}  // namespace tarnwick_core::wireguard
