/*
 * Turns an ICE signal into sealed text for one peer and opens such text again. Sealing writes the
 * signal as JSON, encrypts it under a key that both devices can derive from their X25519 keys,
 * puts the random nonce in front and encodes the whole as base64. Opening undoes these steps in
 * reverse order and parses the JSON only once the tag has verified. The JSON functions and the key
 * derivation keep no state between calls, so a key, once derived, can serve several signals.
 */
#include "signal/signal.hpp"

#include <algorithm>
#include <vector>

#include "crypto/aead.hpp"
#include "crypto/blake2s.hpp"
#include "crypto/random.hpp"
#include "crypto/secret.hpp"
#include "json/record_reader.hpp"
#include "json/writer.hpp"
#include "util/base64.hpp"

namespace tarnwick_core::signal {
namespace {

// Fixed for every device of the mesh: changing it would stop all signals between versions.
constexpr std::string_view kSignalKeyLabel = "tarnwick-ice-seal1";
// A string_view leaves out the terminating NUL, so exactly these 18 bytes go into the hash.
static_assert(kSignalKeyLabel.size() == 18);

constexpr std::size_t kNonceSize = crypto::kAeadNonceSize;
constexpr std::size_t kTagSize = crypto::kAeadTagSize;
// The AEAD's plaintext limit (RFC 8439): 2^38 - 64 bytes.
constexpr std::uint64_t kMaxPlaintext = (std::uint64_t{1} << 38) - 64;

constexpr std::string_view kTagKey = "t";

constexpr auto kCredsFields =
    std::tuple{json::required("ufrag", &Creds::ufrag), json::required("pass", &Creds::pass)};
constexpr auto kCandidateFields = std::tuple{json::required("sdp", &Candidate::sdp)};

}  // namespace

std::string write_ice_signal(const IceSignal& signal) {
  json::Writer w;
  w.begin_object();
  if (const auto* c = std::get_if<Creds>(&signal)) {
    w.key(kTagKey).value("creds").key("ufrag").value(c->ufrag).key("pass").value(c->pass);
  } else {
    w.key(kTagKey).value("candidate").key("sdp").value(std::get<Candidate>(signal).sdp);
  }
  w.end_object();
  return std::move(w).text();
}

Result<IceSignal> read_ice_signal(std::string_view text) {
  Result<json::Document> doc = json::parse(text, json::ParseOptions{.envelope_tag = kTagKey});
  if (!doc) return std::move(doc).take_error();
  const std::string_view tag = json::envelope_tag(*doc, kTagKey);
  // When the root is an array, the tag takes its first element, so the fields are read from index
  // 1 on; an object needs no offset.
  const std::size_t skip = doc->node(doc->root()).kind == json::Kind::kArray ? 1 : 0;
  json::ReadContext ctx{*doc, {}};
  IceSignal out;
  bool ok;
  if (tag == "creds") {
    // emplace makes `out` hold the variant named by the tag and returns a reference to it, which
    // the field table then fills in place.
    ok = json::read_fields(ctx, doc->root(), out.emplace<Creds>(), kCredsFields, skip);
  } else if (tag == "candidate") {
    ok = json::read_fields(ctx, doc->root(), out.emplace<Candidate>(), kCandidateFields, skip);
  } else {
    return fail("unknown variant `{}`, expected `creds` or `candidate`", tag);
  }
  if (!ok) return Error{std::move(ctx.error)};
  return out;
}

std::string fmt_ice_signal(const IceSignal& signal) {
  if (const auto* c = std::get_if<Creds>(&signal)) return "creds ufrag=" + c->ufrag;
  return "candidate " + std::get<Candidate>(signal).sdp;
}

namespace {

// A low-order peer key leaves `shared` all zero; the key is then still well defined (and
// useless to anyone), so the derivation itself cannot fail.
std::array<std::uint8_t, 32> signal_key_from(crypto::SecretBytes<32>& shared, bool agreed) {
  if (!agreed) shared.wipe();
  const auto* label = reinterpret_cast<const std::uint8_t*>(kSignalKeyLabel.data());
  // The order, label before secret, is part of the key: both devices must hash the same 50 bytes.
  // X25519 gives both ends the same secret, so one key serves both directions.
  return crypto::blake2s256({crypto::Bytes(label, kSignalKeyLabel.size()), shared});
}

}  // namespace

std::array<std::uint8_t, 32> derive_signal_key(const crypto::X25519Key& private_key,
                                               const PeerKey& peer_key) {
  crypto::SecretBytes<32> shared;
  // The agreement runs while the arguments are evaluated, so `shared`, passed by reference, is
  // already filled when the function body reads it.
  return signal_key_from(shared, crypto::x25519(private_key, peer_key, shared));
}

std::array<std::uint8_t, 32> derive_signal_key(const crypto::X25519Key& private_key,
                                               const crypto::X25519Key& public_key,
                                               const PeerKey& peer_key) {
  crypto::SecretBytes<32> shared;
  return signal_key_from(shared, crypto::x25519(private_key, public_key, peer_key, shared));
}

Result<SealedSignal> seal_signal(const crypto::X25519Key& private_key, const PeerKey& peer_key,
                                 const IceSignal& signal) {
  crypto::SecretBytes<32> key(derive_signal_key(private_key, peer_key));
  // The result is held in a variable so that the key is wiped before returning, whether sealing
  // succeeded or failed.
  auto sealed = seal_signal_with_key(key, signal);
  key.wipe();
  return sealed;
}

Result<SealedSignal> seal_signal_with_key(const crypto::SecretBytes<32>& key,
                                          const IceSignal& signal) {
  const std::string json = write_ice_signal(signal);
  if (json.size() > kMaxPlaintext)
    return fail("failed to seal signal payload: {}", "plaintext too long");
  // Sized exactly for nonce, ciphertext and tag: the JSON {"t":"candidate","sdp":"x"} has 27
  // bytes, giving 12 + 27 + 16 = 55 bytes and 76 base64 characters.
  std::vector<std::uint8_t> sealed(kNonceSize + json.size() + kTagSize);
  crypto::AeadNonce nonce{};
  // Each message needs a fresh nonce, since a batch shares one key and ChaCha20-Poly1305 loses its
  // protection when a nonce repeats under the same key.
  crypto::random_bytes(nonce);
  std::copy(nonce.begin(), nonce.end(), sealed.begin());
  const auto* pt = reinterpret_cast<const std::uint8_t*>(json.data());
  const bool ok = crypto::chacha20poly1305_seal(key, nonce, {}, crypto::Bytes(pt, json.size()),
                                                std::span(sealed).subspan(kNonceSize));
  if (!ok) return fail("failed to seal signal payload: {}", "encryption failed");
  return base64_encode(sealed);
}

std::variant<IceSignal, OpenSignalError> open_signal(const crypto::X25519Key& private_key,
                                                     const PeerKey& sender_key,
                                                     std::string_view payload) {
  using Kind = OpenSignalError::Kind;
  auto bytes = base64_decode(payload);
  if (!bytes) return OpenSignalError{Kind::Payload, "invalid base64 in sealed payload"};
  // This only ensures that something follows the nonce; 13 to 27 bytes pass here and are reported
  // below as a failed authentication.
  if (bytes->size() < kNonceSize + 1)
    return OpenSignalError{Kind::Payload, "sealed payload too short to contain a nonce"};
  crypto::AeadNonce nonce{};
  std::copy_n(bytes->begin(), kNonceSize, nonce.begin());
  const std::span<const std::uint8_t> rest = std::span(*bytes).subspan(kNonceSize);
  crypto::SecretBytes<32> key(derive_signal_key(private_key, sender_key));
  // Without the size test the unsigned subtraction would wrap around for input shorter than a tag
  // and ask for a huge string.
  std::string plaintext(rest.size() >= kTagSize ? rest.size() - kTagSize : 0, '\0');
  const bool ok =
      rest.size() >= kTagSize &&
      crypto::chacha20poly1305_open(
          key, nonce, {}, rest,
          std::span(reinterpret_cast<std::uint8_t*>(plaintext.data()), plaintext.size()));
  key.wipe();
  if (!ok)
    return OpenSignalError{
        Kind::Payload, fmt::format("failed to open signal payload: {}", "authentication failed")};
  auto signal = read_ice_signal(plaintext);
  if (!signal) return OpenSignalError{Kind::Json, signal.error()};
  return std::move(*signal);
}

Result<PeerKey> key_from_bytes(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != 32) return fail("expected 32 key bytes, got {}", bytes.size());
  PeerKey k{};
  std::copy(bytes.begin(), bytes.end(), k.begin());
  return k;
}

}  // namespace tarnwick_core::signal
