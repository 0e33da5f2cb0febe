#include "dataplane/peer_state.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "crypto/sha256.hpp"
#include "dataplane/route_table.hpp"
#include "util/base64.hpp"

namespace tarnwick_core::dataplane {

namespace asio = boost::asio;

namespace {

std::size_t mix(std::size_t h, std::size_t v) {
  return h ^ (v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

std::size_t hash_address(const asio::ip::address& a) {
  if (a.is_v4()) return detail::mix64(a.to_v4().to_uint());
  const auto bytes = a.to_v6().to_bytes();
  std::uint64_t hi, lo;
  std::memcpy(&hi, bytes.data(), 8);
  std::memcpy(&lo, bytes.data() + 8, 8);
  return detail::mix64(hi ^ detail::mix64(lo ^ a.to_v6().scope_id()));
}

}  // namespace

std::string peer_key_text(const PeerKey& key) {
  return base64_encode(key.bytes);
}

std::string short_key(const PeerKey& key) {
  return peer_key_text(key).substr(0, 12);
}

std::optional<PeerKey> peer_key_from_text(std::string_view text) {
  const auto bytes = base64_decode(text);
  if (!bytes || bytes->size() != 32) return std::nullopt;
  PeerKey key;
  std::copy(bytes->begin(), bytes->end(), key.bytes.begin());
  return key;
}

RelayId relay_id(const PeerKey& key) {
  return crypto::sha256(key.bytes);
}

std::string endpoint_text(const asio::ip::udp::endpoint& endpoint) {
  if (endpoint.address().is_v6())
    return fmt::format("[{}]:{}", endpoint.address().to_string(), endpoint.port());
  return fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
}

std::size_t EndpointHash::operator()(const asio::ip::udp::endpoint& endpoint) const {
  return mix(hash_address(endpoint.address()), endpoint.port());
}

std::size_t FlowKeyHash::operator()(const FlowKey& key) const {
  std::size_t h = hash_address(key.source);
  h = mix(h, hash_address(key.destination));
  return mix(h, (std::size_t{key.source_port} << 24) | (std::size_t{key.destination_port} << 8) |
                    key.protocol);
}

bool wants_flow_records(bool block_inbound_traffic, bool replies_only,
                        const std::vector<AccessRule>& rules) {
  return block_inbound_traffic || replies_only ||
         std::any_of(rules.begin(), rules.end(), [](const AccessRule& r) { return !r.network; });
}

PeerState make_peer_state(const crypto::X25519Key& own_private, const PeerSetup& setup, Instant now,
                          std::shared_ptr<const wireguard::Clock> session_clock) {
  auto cells = std::make_shared<PeerCells>();
  cells->session =
      wireguard::new_session(own_private, setup.key.bytes, setup.persistent_keepalive_secs,
                             setup.session_index, std::move(session_clock));
  cells->device_name.value = setup.device_name;
  cells->os.value = setup.os;
  if (!setup.candidate_endpoints.empty()) cells->endpoint.value = setup.candidate_endpoints.front();
  cells->candidate_endpoints.value = setup.candidate_endpoints;
  cells->routed_prefixes.value = setup.routed_prefixes;
  cells->access_rules.value = setup.access_rules;
  cells->record_flows =
      wants_flow_records(setup.block_inbound_traffic, setup.replies_only, setup.access_rules);
  cells->replies_only = setup.replies_only;
  cells->no_direct_path_since.value = now;
  return PeerState{std::move(cells), setup.session_index, setup.tunnel_ip, setup.tunnel_ip_v6};
}

const PeerState* find_peer(const PeerMap& map, const PeerKey& key) {
  const auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

asio::awaitable<std::vector<std::pair<PeerKey, PeerState>>> snapshot_peers(PeerTable& table) {
  std::vector<std::pair<PeerKey, PeerState>> out;
  auto guard = co_await table.peers.lock.read();
  out.reserve(table.peers.value.size());
  for (const auto& [key, state] : table.peers.value) out.emplace_back(key, clone_peer_state(state));
  co_return out;
}

asio::awaitable<std::optional<PeerState>> copy_peer(PeerTable& table, const PeerKey& key) {
  // Uncontended, this takes the lock without suspending.
  std::optional<runtime::AsyncRwLock::ReadGuard> guard = table.peers.lock.try_read();
  if (!guard) {
    auto waited = co_await table.peers.lock.read();
    guard = std::move(waited);
  }
  const PeerState* found = find_peer(table.peers.value, key);
  if (found == nullptr) co_return std::nullopt;
  co_return clone_peer_state(*found);
}

asio::awaitable<void> insert_peer(PeerTable& table, const PeerKey& key, PeerState state) {
  const std::uint32_t index = state.session_index;
  const auto prefixes = state.cells->routed_prefixes.value;
  const auto candidates = state.cells->candidate_endpoints.value;
  {
    auto guard = co_await table.peers.lock.write();
    table.peers.value.insert_or_assign(key, std::move(state));
  }
  {
    auto guard = co_await table.peer_by_index.lock.write();
    table.peer_by_index.value.insert_or_assign(index, key);
  }
  {
    auto guard = co_await table.peer_by_endpoint.lock.write();
    for (const auto& endpoint : candidates)
      table.peer_by_endpoint.value.insert_or_assign(endpoint, key);
  }
  {
    auto guard = co_await table.peer_by_relay_id.lock.write();
    table.peer_by_relay_id.value.insert_or_assign(relay_id(key), key);
  }
  {
    auto guard = co_await table.route_table.lock.write();
    for (const auto& prefix : prefixes)
      table.route_table.value.insert(prefix.address(), prefix.prefix_length(), key);
  }
}

}  // namespace tarnwick_core::dataplane
