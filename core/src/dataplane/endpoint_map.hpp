// The map from a socket address to the peer registered at it, with the reverse index from a
// peer to its addresses: a peer leaves the map in time proportional to its own addresses, not
// to the size of the mesh. Both directions change together; readers see only the forward map.
//
// Not synchronised: the tunnel keeps it under the peer_by_endpoint lock.
#pragma once

#include <cstddef>
#include <unordered_map>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "dataplane/peer_key.hpp"
#include "util/keyed_hash.hpp"

namespace tarnwick_core::dataplane {

class EndpointMap {
 public:
  using Endpoint = boost::asio::ip::udp::endpoint;
  using Forward = std::unordered_map<Endpoint, PeerKey, EndpointHash>;
  using const_iterator = Forward::const_iterator;

  explicit EndpointMap(HashKey key = process_hash_key());

  const_iterator find(const Endpoint& endpoint) const { return forward_.find(endpoint); }
  const_iterator begin() const { return forward_.begin(); }
  const_iterator end() const { return forward_.end(); }
  std::size_t size() const { return forward_.size(); }
  bool contains(const Endpoint& endpoint) const { return forward_.contains(endpoint); }
  // Throws std::out_of_range for an address no peer is registered at.
  const PeerKey& at(const Endpoint& endpoint) const { return forward_.at(endpoint); }
  EndpointHash hash_function() const { return forward_.hash_function(); }

  // Registers `key` at the address; an address registered to another peer changes hands.
  void insert_or_assign(const Endpoint& endpoint, const PeerKey& key);
  // Registers `key` only when no peer is registered at the address; whether it did.
  bool emplace(const Endpoint& endpoint, const PeerKey& key);
  void erase(const Endpoint& endpoint);
  // Every address of the peer.
  void erase_peer(const PeerKey& key);
  // The addresses registered to the peer (empty when none).
  const std::vector<Endpoint>& endpoints_of(const PeerKey& key) const;

 private:
  void unlink(const Endpoint& endpoint, const PeerKey& key);

  Forward forward_;
  // A peer has a few addresses (its listed ones and where it roamed or ICE nominated), so a
  // plain vector per peer.
  std::unordered_map<PeerKey, std::vector<Endpoint>, PeerKeyHash> by_peer_;
};

}  // namespace tarnwick_core::dataplane
