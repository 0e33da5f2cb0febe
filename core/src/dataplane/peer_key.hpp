// How the tunnel names a mesh device (its public key) and the keyed hashes of the maps keyed
// by what arrives on the wire.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/udp.hpp>

#include "util/keyed_hash.hpp"

namespace tarnwick_core::dataplane {

// The 32-byte X25519 public key of a mesh device, compared and hashed bytewise.
struct PeerKey {
  std::array<std::uint8_t, 32> bytes{};
  friend bool operator==(const PeerKey&, const PeerKey&) = default;
};

// The hashes of the maps keyed by what arrives on the wire are keyed: a stranger who picks
// the keys must not be able to pile them into one bucket. Each table of a tunnel run gets a
// fresh key (PeerTable); a hash made without one uses the process's random key.
struct PeerKeyHash {
  HashKey key = process_hash_key();
  std::size_t operator()(const PeerKey& peer) const { return keyed_hash(key, peer.bytes); }
};

// Standard padded base64 of the key (44 characters).
std::string peer_key_text(const PeerKey& key);
// The first 12 characters of the text; log lines append "...".
std::string short_key(const PeerKey& key);
// From the 44-character text; none when it is not base64 of 32 bytes.
std::optional<PeerKey> peer_key_from_text(std::string_view text);

// The SHA-256 digest of the key bytes: how the relay names a device.
using RelayId = std::array<std::uint8_t, 32>;
RelayId relay_id(const PeerKey& key);
struct RelayIdHash {
  HashKey key = process_hash_key();
  std::size_t operator()(const RelayId& id) const { return keyed_hash(key, id); }
};

// "1.2.3.4:5" or "[::1]:5", as log lines write socket addresses.
std::string endpoint_text(const boost::asio::ip::udp::endpoint& endpoint);

struct EndpointHash {
  HashKey key = process_hash_key();
  std::size_t operator()(const boost::asio::ip::udp::endpoint& endpoint) const;
};

}  // namespace tarnwick_core::dataplane
