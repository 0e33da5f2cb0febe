// ICE signals between two devices and their end-to-end sealing: the coordination server
// relays them but can neither read nor forge them.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "crypto/secret.hpp"
#include "crypto/x25519.hpp"
#include "util/result.hpp"

namespace tarnwick_core::signal {

using PeerKey = crypto::X25519Key;

// The sender's current ICE username fragment and password.
struct Creds {
  std::string ufrag;
  std::string pass;
  bool operator==(const Creds&) const = default;
};

// One local candidate of the sender, in the text form of the SDP candidate attribute.
struct Candidate {
  std::string sdp;
  bool operator==(const Candidate&) const = default;
};

using IceSignal = std::variant<Creds, Candidate>;

// Base64 (standard alphabet, padded) of nonce(12) || ciphertext || tag(16).
using SealedSignal = std::string;

// Compact JSON, tag "t" first: {"t":"creds","ufrag":..,"pass":..} or {"t":"candidate","sdp":..}.
std::string write_ice_signal(const IceSignal& signal);
// The tag may stand anywhere, other keys are ignored, values must be strings; a missing
// field or tag, or an unknown tag, is an error.
Result<IceSignal> read_ice_signal(std::string_view json);

// The log form; never contains the password.
std::string fmt_ice_signal(const IceSignal& signal);

// The symmetric key of a pair of devices: BLAKE2s-256 over a fixed label and the X25519
// shared secret. The caller zeroes it after its one use.
std::array<std::uint8_t, 32> derive_signal_key(const crypto::X25519Key& private_key,
                                               const PeerKey& peer_key);
// The same when the caller holds the private key's own public key, which saves computing it.
std::array<std::uint8_t, 32> derive_signal_key(const crypto::X25519Key& private_key,
                                               const crypto::X25519Key& public_key,
                                               const PeerKey& peer_key);

Result<SealedSignal> seal_signal(const crypto::X25519Key& private_key, const PeerKey& peer_key,
                                 const IceSignal& signal);
// The same with the pair's key derived already (derive_signal_key): the signals of one batch
// to one peer share it rather than repeating the key agreement for each.
Result<SealedSignal> seal_signal_with_key(const crypto::SecretBytes<32>& key,
                                          const IceSignal& signal);

// Why a payload did not open: the payload itself (base64, length, authentication) or the
// JSON inside an authentic payload. Callers log the two differently.
struct OpenSignalError {
  enum class Kind { Payload, Json };
  Kind kind;
  std::string message;
};

std::variant<IceSignal, OpenSignalError> open_signal(const crypto::X25519Key& private_key,
                                                     const PeerKey& sender_key,
                                                     std::string_view payload);

// A 32-byte key from decoded bytes; fails unless there are exactly 32.
Result<PeerKey> key_from_bytes(std::span<const std::uint8_t> bytes);

}  // namespace tarnwick_core::signal
