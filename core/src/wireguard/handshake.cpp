/*
 * Runs both sides of the WireGuard handshake, Noise IKpsk2, for one peer. Each message feeds a
 * chaining key, from which the message keys come, and a running hash, which is the associated data
 * of the sealed fields; both ends must mix the same values in the same order or the tags fail. The
 * initiator calls write_initiation, which leaves its state in pending_, and then read_response;
 * the responder calls read_initiation, which fills answer_, and then write_response. The second
 * step on either side yields the transport keys and clears that state.
 */
#include "wireguard/handshake.hpp"

#include <atomic>
#include <cstring>
#include <string_view>

#include "crypto/aead.hpp"
#include "crypto/random.hpp"
#include "wireguard/messages.hpp"

namespace tarnwick_core::wireguard {
namespace {

using crypto::Bytes;
using crypto::Hash32;
using Secret = crypto::SecretBytes<32>;

// Counts attempts over all handshakes in the process, failed ones included. No other data is
// ordered by it, so relaxed access is enough.
std::atomic<std::uint64_t> g_dh_count{0};

Bytes text(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The chaining key every handshake starts from, and the hash after the identifier.
const Hash32& initial_chaining_key() {
  static const Hash32 ck = crypto::blake2s256({text("Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s")});
  return ck;
}
const Hash32& initial_hash() {
  static const Hash32 h =
      crypto::blake2s256({initial_chaining_key(), text("WireGuard v1 zx2c4 Jason@zx2c4.com")});
  return h;
}

// `own_pub` is `priv`'s public key, which every caller holds already.
bool dh(const crypto::X25519Key& priv, const crypto::X25519Key& own_pub,
        const crypto::X25519Key& pub, Secret& out) {
  g_dh_count.fetch_add(1, std::memory_order_relaxed);
  return crypto::x25519(priv, own_pub, pub, out);
}

void mix_hash(Secret& h, Bytes data) {
  h = Secret(crypto::blake2s256({h, data}));
}

// The chaining key becomes the first output of the HKDF over `input`.
void mix_key(Secret& ck, Bytes input) {
  Hash32 next{};
  crypto::hkdf(ck, input, &next);
  ck = Secret(next);
  crypto::secure_zero(next);
}

// Mixes `input` into the chaining key and returns the message key derived with it.
void mix_key2(Secret& ck, Bytes input, Secret& key) {
  Hash32 next{}, k{};
  crypto::hkdf(ck, input, &next, &k);
  ck = Secret(next);
  key = Secret(k);
  crypto::secure_zero(next);
  crypto::secure_zero(k);
}

void split(const Secret& ck, Secret& first, Secret& second) {
  Hash32 a{}, b{};
  crypto::hkdf(ck, {}, &a, &b);
  first = Secret(a);
  second = Secret(b);
  crypto::secure_zero(a);
  crypto::secure_zero(b);
}

// The nonce is fixed at counter 0, which is allowed only while a key seals a single field: a new
// key must be derived before each call.
bool seal(const Secret& key, const Secret& hash, Bytes plaintext, std::span<std::uint8_t> out) {
  return crypto::chacha20poly1305_seal(key, crypto::counter_nonce(0), hash, plaintext, out);
}
bool open(const Secret& key, const Secret& hash, Bytes sealed, std::span<std::uint8_t> out) {
  return crypto::chacha20poly1305_open(key, crypto::counter_nonce(0), hash, sealed, out);
}

void new_ephemeral(Secret& priv, crypto::X25519Key& pub) {
  crypto::random_bytes(priv);
  pub = crypto::x25519_public_key(priv);
}

}  // namespace

std::uint64_t dh_computations() {
  return g_dh_count.load(std::memory_order_relaxed);
}

// The bytes are big-endian, so comparing them from the front compares times. One second and 5 ns
// after the epoch gives a label ending in 0x0b and the last four bytes 00 00 00 05.
Tai64n tai64n(WallTime t) {
  const auto since = t.time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  const std::uint64_t label = 0x400000000000000aULL + static_cast<std::uint64_t>(secs.count());
  const auto ns = static_cast<std::uint32_t>(nanos.count());
  Tai64n out{};
  for (int i = 0; i < 8; ++i) out[i] = std::uint8_t(label >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) out[8 + i] = std::uint8_t(ns >> (24 - 8 * i));
  return out;
}

Handshake::Handshake(const crypto::X25519Key& own_private, const crypto::X25519Key& own_public,
                     const crypto::X25519Key& peer_public,
                     const std::optional<crypto::X25519Key>& preshared_key)
    : own_private_(own_private), own_public_(own_public), peer_public_(peer_public) {
  if (preshared_key) preshared_ = Secret(*preshared_key);
  // Both static keys are fixed, so their shared secret is computed once here and reused by
  // initiations in either direction. The starting hashes differ because the handshake binds the
  // responder's public key: the peer's when initiating, our own when answering.
  usable_ = dh(own_private_, own_public_, peer_public_, static_static_);
  initiator_hash0_ = crypto::blake2s256({initial_hash(), peer_public_});
  responder_hash0_ = crypto::blake2s256({initial_hash(), own_public_});
}

void Handshake::write_initiation(std::uint32_t sender_index, WallTime wall,
                                 std::span<std::uint8_t, 148> out) {
  Pending p;
  p.sender_index = sender_index;
  p.chaining_key = Secret(initial_chaining_key());
  p.hash = Secret(initiator_hash0_);
  new_ephemeral(p.ephemeral_private, p.ephemeral_public);
  const crypto::X25519Key& eph_pub = p.ephemeral_public;

  // The MAC fields, the last 32 bytes, stay zero here. CookieSender::add_macs has to fill them
  // once the rest is final, since the MACs cover it.
  std::memset(out.data(), 0, out.size());
  store_le32(out.data(), kTypeInitiation);
  store_le32(out.data() + kInitSender, sender_index);
  std::memcpy(out.data() + kInitEphemeral, eph_pub.data(), 32);
  mix_key(p.chaining_key, eph_pub);
  mix_hash(p.hash, eph_pub);

  Secret key, shared;
  // A zero result here needs a low-order peer key, which usable() already excludes; the
  // message is then simply one the peer cannot read.
  dh(p.ephemeral_private, eph_pub, peer_public_, shared);
  mix_key2(p.chaining_key, shared, key);
  seal(key, p.hash, own_public_, out.subspan(kInitStatic, 48));
  mix_hash(p.hash, out.subspan(kInitStatic, 48));

  mix_key2(p.chaining_key, static_static_, key);
  // Timestamps must rise strictly, even when the wall clock stands still or steps back.
  Tai64n ts = tai64n(wall);
  if (last_sent_timestamp_ && ts <= *last_sent_timestamp_) {
    ts = *last_sent_timestamp_;
    // Adds one to the 12 bytes as a big-endian number, moving to the byte on the left only when
    // one wraps: an ending of 01 ff becomes 02 00.
    for (int i = 11; i >= 0 && ++ts[i] == 0; --i) {
    }
  }
  last_sent_timestamp_ = ts;
  seal(key, p.hash, ts, out.subspan(kInitTimestamp, 28));
  mix_hash(p.hash, out.subspan(kInitTimestamp, 28));
  pending_ = std::move(p);
}

std::optional<ErrorKind> Handshake::read_initiation(std::span<const std::uint8_t, 148> msg,
                                                    Instant now) {
  if (!usable_) return ErrorKind::InvalidPublicKey;
  // Work on copies: nothing is kept unless the whole message checks out.
  Answer a;
  a.remote_index = load_le32(msg.data() + kInitSender);
  a.chaining_key = Secret(initial_chaining_key());
  a.hash = Secret(responder_hash0_);
  std::memcpy(a.remote_ephemeral.data(), msg.data() + kInitEphemeral, 32);
  mix_key(a.chaining_key, a.remote_ephemeral);
  mix_hash(a.hash, a.remote_ephemeral);

  Secret key, shared;
  if (!dh(own_private_, own_public_, a.remote_ephemeral, shared))
    return ErrorKind::InvalidPublicKey;
  mix_key2(a.chaining_key, shared, key);
  crypto::X25519Key their_static{};
  if (!open(key, a.hash, msg.subspan(kInitStatic, 48), their_static))
    return ErrorKind::DecryptionFailed;
  if (!crypto::constant_time_equal(their_static, peer_public_)) return ErrorKind::WrongPeerKey;
  mix_hash(a.hash, msg.subspan(kInitStatic, 48));

  mix_key2(a.chaining_key, static_static_, key);
  Tai64n ts{};
  if (!open(key, a.hash, msg.subspan(kInitTimestamp, 28), ts)) return ErrorKind::DecryptionFailed;
  mix_hash(a.hash, msg.subspan(kInitTimestamp, 28));

  // Checked only after the timestamp has been authenticated, so a forged message cannot push the
  // stored one forward.
  if (last_received_timestamp_ && ts <= *last_received_timestamp_)
    return ErrorKind::DuplicateInitiation;
  // A refusal here leaves the stored timestamp alone, so the same message can still be accepted
  // once the spacing has passed.
  if (last_initiation_accepted_ && now - *last_initiation_accepted_ < kInitiationMinSpacing)
    return ErrorKind::InitiationFlood;
  last_received_timestamp_ = ts;
  last_initiation_accepted_ = now;
  answer_ = std::move(a);
  return std::nullopt;
}

// A successful read_initiation must have set answer_ before this call. It is cleared at the end,
// so an accepted initiation gets at most one response.
void Handshake::write_response(std::uint32_t sender_index, std::span<std::uint8_t, 92> out,
                               TransportKeys& keys) {
  Answer& a = *answer_;
  Secret eph_priv, shared, key;
  crypto::X25519Key eph_pub{};
  new_ephemeral(eph_priv, eph_pub);

  std::memset(out.data(), 0, out.size());
  store_le32(out.data(), kTypeResponse);
  store_le32(out.data() + kRespSender, sender_index);
  store_le32(out.data() + kRespReceiver, a.remote_index);
  std::memcpy(out.data() + kRespEphemeral, eph_pub.data(), 32);
  mix_key(a.chaining_key, eph_pub);
  mix_hash(a.hash, eph_pub);
  // Ephemeral with ephemeral first, then our ephemeral with the peer's static key; read_response
  // reaches the same two secrets in this order from its own private keys.
  dh(eph_priv, eph_pub, a.remote_ephemeral, shared);
  mix_key(a.chaining_key, shared);
  dh(eph_priv, eph_pub, peer_public_, shared);
  mix_key(a.chaining_key, shared);

  Hash32 next{}, tau{}, k{};
  // The preshared key yields the next chaining key, tau for the hash and the key sealing the empty
  // payload, so a different preshared key at the other end makes the tag fail.
  crypto::hkdf(a.chaining_key, preshared_, &next, &tau, &k);
  a.chaining_key = Secret(next);
  key = Secret(k);
  mix_hash(a.hash, tau);
  crypto::secure_zero(next);
  crypto::secure_zero(tau);
  crypto::secure_zero(k);
  seal(key, a.hash, {}, out.subspan(kRespEmpty, 16));

  // The responder receives with the first key and sends with the second. read_response takes them
  // the other way round, so one side's send key is the other's receive key.
  split(a.chaining_key, keys.receive, keys.send);
  keys.remote_index = a.remote_index;
  answer_.reset();
}

std::optional<ErrorKind> Handshake::read_response(std::span<const std::uint8_t, 92> msg,
                                                  Instant /*now*/, TransportKeys& keys) {
  if (!pending_) return ErrorKind::UnexpectedResponse;
  // Copies, so that a forged or damaged response leaves pending_ as it was and the genuine one can
  // still complete the handshake.
  Secret ck = pending_->chaining_key, hash = pending_->hash, shared, key;
  crypto::X25519Key their_eph{};
  std::memcpy(their_eph.data(), msg.data() + kRespEphemeral, 32);
  mix_key(ck, their_eph);
  mix_hash(hash, their_eph);
  if (!dh(pending_->ephemeral_private, pending_->ephemeral_public, their_eph, shared))
    return ErrorKind::InvalidPublicKey;
  mix_key(ck, shared);
  if (!dh(own_private_, own_public_, their_eph, shared)) return ErrorKind::InvalidPublicKey;
  mix_key(ck, shared);

  Hash32 next{}, tau{}, k{};
  crypto::hkdf(ck, preshared_, &next, &tau, &k);
  ck = Secret(next);
  key = Secret(k);
  mix_hash(hash, tau);
  crypto::secure_zero(next);
  crypto::secure_zero(tau);
  crypto::secure_zero(k);
  // The payload is empty and the 16 bytes are only its tag; the array just gives the zero-length
  // output a valid address.
  std::uint8_t nothing[1];
  if (!open(key, hash, msg.subspan(kRespEmpty, 16), std::span<std::uint8_t>(nothing, 0)))
    return ErrorKind::DecryptionFailed;

  split(ck, keys.send, keys.receive);
  keys.remote_index = load_le32(msg.data() + kRespSender);
  // From here a repeated response returns UnexpectedResponse until a new initiation is written.
  pending_.reset();
  return std::nullopt;
}

}  // namespace tarnwick_core::wireguard
