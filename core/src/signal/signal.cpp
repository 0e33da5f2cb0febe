#include "signal/signal.hpp"

#include <boost/json.hpp>
#include <vector>

#include "crypto/aead.hpp"
#include "crypto/blake2s.hpp"
#include "crypto/random.hpp"
#include "crypto/secret.hpp"
#include "util/base64.hpp"

namespace tarnwick_core::signal {
namespace {

// Fixed for every device of the mesh: changing it would stop all signals between versions.
constexpr std::string_view kSignalKeyLabel = "tarnwick-ice-seal1";
static_assert(kSignalKeyLabel.size() == 18);

constexpr std::size_t kNonceSize = crypto::kAeadNonceSize;
constexpr std::size_t kTagSize = crypto::kAeadTagSize;
// The AEAD's plaintext limit (RFC 8439): 2^38 - 64 bytes.
constexpr std::uint64_t kMaxPlaintext = (std::uint64_t{1} << 38) - 64;

Result<std::string> string_field(const boost::json::object& o, std::string_view name) {
  const auto* v = o.if_contains(name);
  if (v == nullptr) return fail("missing field `{}`", name);
  if (!v->is_string()) return fail("invalid type for field `{}`: expected a string", name);
  return std::string(v->get_string());
}

}  // namespace

std::string write_ice_signal(const IceSignal& signal) {
  boost::json::object o;
  if (const auto* c = std::get_if<Creds>(&signal)) {
    o["t"] = "creds";
    o["ufrag"] = c->ufrag;
    o["pass"] = c->pass;
  } else {
    o["t"] = "candidate";
    o["sdp"] = std::get<Candidate>(signal).sdp;
  }
  return boost::json::serialize(o);
}

Result<IceSignal> read_ice_signal(std::string_view json) {
  boost::system::error_code ec;
  const boost::json::value v = boost::json::parse(json, ec);
  if (ec) return fail("{}", ec.message());
  if (!v.is_object()) return fail("invalid type: expected an object");
  const auto& o = v.get_object();
  auto tag = string_field(o, "t");
  if (!tag) return std::move(tag).take_error();
  if (*tag == "creds") {
    auto ufrag = string_field(o, "ufrag");
    if (!ufrag) return std::move(ufrag).take_error();
    auto pass = string_field(o, "pass");
    if (!pass) return std::move(pass).take_error();
    return IceSignal(Creds{std::move(*ufrag), std::move(*pass)});
  }
  if (*tag == "candidate") {
    auto sdp = string_field(o, "sdp");
    if (!sdp) return std::move(sdp).take_error();
    return IceSignal(Candidate{std::move(*sdp)});
  }
  return fail("unknown variant `{}`, expected `creds` or `candidate`", *tag);
}

std::string fmt_ice_signal(const IceSignal& signal) {
  if (const auto* c = std::get_if<Creds>(&signal)) return "creds ufrag=" + c->ufrag;
  return "candidate " + std::get<Candidate>(signal).sdp;
}

std::array<std::uint8_t, 32> derive_signal_key(const crypto::X25519Key& private_key,
                                               const PeerKey& peer_key) {
  crypto::SecretBytes<32> shared;
  // A low-order peer key leaves `shared` all zero; the key is then still well defined
  // (and useless to anyone), so the derivation itself cannot fail.
  if (!crypto::x25519(private_key, peer_key, shared)) shared.wipe();
  const auto* label = reinterpret_cast<const std::uint8_t*>(kSignalKeyLabel.data());
  return crypto::blake2s256({crypto::Bytes(label, kSignalKeyLabel.size()), shared});
}

Result<SealedSignal> seal_signal(const crypto::X25519Key& private_key, const PeerKey& peer_key,
                                 const IceSignal& signal) {
  const std::string json = write_ice_signal(signal);
  if (json.size() > kMaxPlaintext)
    return fail("failed to seal signal payload: {}", "plaintext too long");
  crypto::SecretBytes<32> key(derive_signal_key(private_key, peer_key));
  std::vector<std::uint8_t> sealed(kNonceSize + json.size() + kTagSize);
  crypto::AeadNonce nonce{};
  crypto::random_bytes(nonce);
  std::copy(nonce.begin(), nonce.end(), sealed.begin());
  const auto* pt = reinterpret_cast<const std::uint8_t*>(json.data());
  const bool ok = crypto::chacha20poly1305_seal(key, nonce, {}, crypto::Bytes(pt, json.size()),
                                                std::span(sealed).subspan(kNonceSize));
  key.wipe();
  if (!ok) return fail("failed to seal signal payload: {}", "encryption failed");
  return base64_encode(sealed);
}

std::variant<IceSignal, OpenSignalError> open_signal(const crypto::X25519Key& private_key,
                                                     const PeerKey& sender_key,
                                                     std::string_view payload) {
  using Kind = OpenSignalError::Kind;
  auto bytes = base64_decode(payload);
  if (!bytes) return OpenSignalError{Kind::Payload, "invalid base64 in sealed payload"};
  if (bytes->size() < kNonceSize + 1)
    return OpenSignalError{Kind::Payload, "sealed payload too short to contain a nonce"};
  crypto::AeadNonce nonce{};
  std::copy_n(bytes->begin(), kNonceSize, nonce.begin());
  const std::span<const std::uint8_t> rest = std::span(*bytes).subspan(kNonceSize);
  crypto::SecretBytes<32> key(derive_signal_key(private_key, sender_key));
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

std::string encode_key_b64(const PeerKey& key) {
  return base64_encode(key);
}

}  // namespace tarnwick_core::signal
