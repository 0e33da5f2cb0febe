/*
 * Keeps two hash maps in step, from address to peer and from peer to addresses. An address is
 * listed once, under the peer the forward map names, and a peer without addresses has no list.
 */
#include "dataplane/endpoint_map.hpp"

#include <algorithm>

namespace tarnwick_core::dataplane {

namespace {

// Lets a lookup of an unknown peer return a reference without inserting an entry.
const std::vector<EndpointMap::Endpoint> kNoEndpoints;

}  // namespace

EndpointMap::EndpointMap(HashKey key)
    : forward_(0, EndpointHash{key}), by_peer_(0, PeerKeyHash{key}) {}

void EndpointMap::unlink(const Endpoint& endpoint, const PeerKey& key) {
  const auto it = by_peer_.find(key);
  if (it == by_peer_.end()) return;
  auto& list = it->second;
  // The last element fills the gap, so order is not kept: A, B, C without A becomes C, B.
  if (const auto at = std::find(list.begin(), list.end(), endpoint); at != list.end()) {
    *at = list.back();
    list.pop_back();
  }
  if (list.empty()) by_peer_.erase(it);
}

void EndpointMap::insert_or_assign(const Endpoint& endpoint, const PeerKey& key) {
  auto [it, inserted] = forward_.try_emplace(endpoint, key);
  if (!inserted) {
    // Going on would list the address twice.
    if (it->second == key) return;
    // Needs the old owner, so it runs before the overwrite.
    unlink(endpoint, it->second);
    it->second = key;
  }
  by_peer_[key].push_back(endpoint);
}

bool EndpointMap::emplace(const Endpoint& endpoint, const PeerKey& key) {
  if (!forward_.try_emplace(endpoint, key).second) return false;
  by_peer_[key].push_back(endpoint);
  return true;
}

void EndpointMap::erase(const Endpoint& endpoint) {
  const auto it = forward_.find(endpoint);
  if (it == forward_.end()) return;
  unlink(endpoint, it->second);
  forward_.erase(it);
}

void EndpointMap::erase_peer(const PeerKey& key) {
  const auto it = by_peer_.find(key);
  if (it == by_peer_.end()) return;
  for (const Endpoint& endpoint : it->second) forward_.erase(endpoint);
  by_peer_.erase(it);
}

// The reference is to the live list, which later changes to this peer can alter or destroy.
const std::vector<EndpointMap::Endpoint>& EndpointMap::endpoints_of(const PeerKey& key) const {
  const auto it = by_peer_.find(key);
  return it == by_peer_.end() ? kNoEndpoints : it->second;
}

}  // namespace tarnwick_core::dataplane
