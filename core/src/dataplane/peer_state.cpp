/*
 * Builds the per-peer state and keeps the tables through which tunnel tasks reach it. A PeerState
 * made by make_peer_state is entered by insert_peer into the main map first and then into the
 * lookup maps, which lead from a session index, endpoint, relay id or route back to the peer's
 * key. Readers take copies through copy_peer or the snapshot functions; such a copy shares its
 * cells with the table's entry and stays usable after the lock is released. The hash functions
 * here pack addresses and ports into a small stack buffer and run the keyed hash over the bytes
 * used.
 */
#include "dataplane/peer_state.hpp"

#include <algorithm>

#include "crypto/sha256.hpp"
#include "dataplane/route_table.hpp"
#include "runtime/yield_budget.hpp"
#include "util/base64.hpp"
#include "util/ip_network.hpp"

namespace tarnwick_core::dataplane {

namespace asio = boost::asio;

namespace {

// Appends the address's bytes (with the scope of an IPv6 one) to a hash input.
std::size_t put_address(std::uint8_t* out, const asio::ip::address& a) {
  // Returns how many bytes were written, 4 for IPv4 and 20 for IPv6 (16 of address, 4 of scope),
  // so callers know where the next field goes and must leave room for 20.
  if (a.is_v4()) {
    const auto bytes = a.to_v4().to_bytes();
    std::memcpy(out, bytes.data(), bytes.size());
    return bytes.size();
  }
  const auto bytes = a.to_v6().to_bytes();
  std::memcpy(out, bytes.data(), bytes.size());
  // The same link-local address on two interfaces differs only in its scope, so the scope is
  // hashed as well to spread such addresses.
  const std::uint32_t scope = a.to_v6().scope_id();
  std::memcpy(out + bytes.size(), &scope, sizeof scope);
  return bytes.size() + sizeof scope;
}

void put_u16(std::uint8_t* out, std::uint16_t v) {
  out[0] = static_cast<std::uint8_t>(v >> 8);
  out[1] = static_cast<std::uint8_t>(v);
}

}  // namespace

PeerTable::PeerTable() : PeerTable(random_hash_key()) {}

// The relay id map has to get its pool at construction: a pmr container keeps its allocator when
// assigned to, so replacing the map in the body would leave its nodes on the default resource. The
// other maps are assigned while still empty, which also replaces their default hasher with the one
// holding this table's key.
PeerTable::PeerTable(HashKey key)
    : peer_by_relay_id{{},
                       decltype(peer_by_relay_id.value)(0, RelayIdHash{key}, {}, &relay_id_nodes)} {
  peers.value = PeerMap(0, PeerKeyHash{key});
  stun_owners = std::make_shared<ice::StunOwners>(key);
  peer_by_endpoint.value = EndpointMap(key);
}

std::string peer_key_text(const PeerKey& key) {
  return key_to_base64(key.bytes, Base64Form::kStandard);
}

// Twelve base64 characters carry 72 bits, the first 9 bytes of the key.
std::string short_key(const PeerKey& key) {
  return peer_key_text(key).substr(0, 12);
}

std::optional<PeerKey> peer_key_from_text(std::string_view text) {
  const auto bytes = base64_decode(text);
  // The length is checked before the copy because the destination holds exactly 32 bytes.
  if (!bytes || bytes->size() != 32) return std::nullopt;
  PeerKey key;
  std::copy(bytes->begin(), bytes->end(), key.bytes.begin());
  return key;
}

RelayId relay_id(const PeerKey& key) {
  return crypto::sha256(key.bytes);
}

std::string endpoint_text(const asio::ip::udp::endpoint& endpoint) {
  return socket_address_text(endpoint);
}

std::size_t EndpointHash::operator()(const asio::ip::udp::endpoint& endpoint) const {
  // Room for the longest case, 20 address bytes and 2 of port. An IPv4 endpoint uses 6 of the 22,
  // and just those are hashed.
  std::array<std::uint8_t, 22> input{};
  std::size_t n = put_address(input.data(), endpoint.address());
  put_u16(input.data() + n, endpoint.port());
  return keyed_hash(key, std::span(input).first(n + 2));
}

std::size_t FlowKeyHash::operator()(const FlowKey& flow) const {
  // Two addresses of up to 20 bytes, two ports and the protocol byte: 45 bytes for an IPv6 flow, 4
  // + 4 + 5 = 13 for an IPv4 one.
  std::array<std::uint8_t, 2 * 20 + 5> input{};
  std::size_t n = put_address(input.data(), flow.source);
  n += put_address(input.data() + n, flow.destination);
  put_u16(input.data() + n, flow.source_port);
  put_u16(input.data() + n + 2, flow.destination_port);
  input[n + 4] = flow.protocol;
  return keyed_hash(key, std::span(input).first(n + 5));
}

bool wants_flow_records(bool block_inbound_traffic, bool replies_only,
                        const std::vector<AccessRule>& rules) {
  // One rule without a network is enough. With both flags false and an empty rule list the result
  // is false.
  return block_inbound_traffic || replies_only ||
         std::any_of(rules.begin(), rules.end(), [](const AccessRule& r) { return !r.network; });
}

PeerState make_peer_state(const crypto::X25519Key& own_private, const PeerSetup& setup, Instant now,
                          std::shared_ptr<const wireguard::Clock> session_clock) {
  return make_peer_state(own_private, crypto::x25519_public_key(own_private), setup, now,
                         std::move(session_clock));
}

PeerState make_peer_state(const crypto::X25519Key& own_private, const crypto::X25519Key& own_public,
                          const PeerSetup& setup, Instant now,
                          std::shared_ptr<const wireguard::Clock> session_clock) {
  // The cells are filled without taking their locks: no other task can reach them until the
  // finished PeerState is returned.
  auto cells = std::make_shared<PeerCells>();
  cells->session = wireguard::new_session(own_private, own_public, setup.key.bytes,
                                          setup.persistent_keepalive_secs, setup.session_index,
                                          std::move(session_clock));
  cells->session->set_mtu(setup.tunnel_mtu);
  cells->device_name.value = setup.device_name;
  cells->os.value = setup.os;
  // The first candidate becomes the initial endpoint; with no candidates the endpoint keeps its
  // default value.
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
  // Reserving first avoids regrowing the vector while the read lock keeps writers waiting.
  out.reserve(table.peers.value.size());
  for (const auto& [key, state] : table.peers.value) out.emplace_back(key, clone_peer_state(state));
  co_return out;
}

asio::awaitable<std::vector<std::pair<PeerKey, PeerState>>> snapshot_peers_if(
    PeerTable& table, const std::function<bool(const PeerKey&, const PeerState&)>& wanted,
    const std::function<void(const PeerState&)>& load) {
  // How far `load` runs ahead: about as many entries as a memory access takes `wanted` calls.
  constexpr int kLoadAhead = 8;
  // Entries between two looks at the clock.
  constexpr int kBetweenClockReads = 32;
  std::vector<std::pair<PeerKey, PeerState>> out;
  // With tens of thousands of peers a pass takes tens of milliseconds: it goes in slices,
  // the thread and the lock (which a removal waits for, and the data plane behind it) given
  // back in between. The next slice goes on from the entry the last one stopped at; entries
  // keep their order unless the table rehashes, and when it has, or that entry has left, the
  // pass ends there (the next one starts from the beginning).
  runtime::YieldBudget budget(runtime::kYieldBudget);
  // The position is kept as a key, not an iterator, since an erase or rehash between slices could
  // invalidate an iterator.
  std::optional<PeerKey> resume;
  std::size_t buckets = 0;
  for (;;) {
    {
      auto guard = co_await table.peers.lock.read();
      const PeerMap& peers = table.peers.value;
      auto it = peers.begin();
      if (resume) {
        // A changed bucket count shows that the table has rehashed, after which the entries behind
        // the key may no longer be those still to visit.
        it = peers.bucket_count() == buckets ? peers.find(*resume) : peers.end();
        if (it == peers.end()) co_return out;
      }
      buckets = peers.bucket_count();
      // Primes the first 8 entries; from then on each step of the loop loads one more, so `ahead`
      // keeps its lead until it reaches the end.
      auto ahead = it;
      for (int i = 0; load && i < kLoadAhead && ahead != peers.end(); ++i, ++ahead)
        load(ahead->second);
      // Counting from 1 puts the first clock check at the 32nd entry, so a slice gets through up
      // to 31 entries even if the budget is already spent. The break comes before `wanted`, so
      // that 32nd entry is examined first in the next slice and is neither skipped nor copied
      // twice.
      for (int n = 1; it != peers.end(); ++it, ++n) {
        if (n % kBetweenClockReads == 0 && budget.spent()) break;
        if (load && ahead != peers.end()) load((ahead++)->second);
        if (wanted(it->first, it->second))
          out.emplace_back(it->first, clone_peer_state(it->second));
      }
      if (it == peers.end()) co_return out;
      resume = it->first;
    }
    // Runs after the inner scope has released the read lock, so a waiting writer can get in.
    co_await budget.maybe_yield();
  }
}

asio::awaitable<std::optional<PeerState>> copy_peer(PeerTable& table, const PeerKey& key) {
  // Uncontended, this takes the lock without suspending.
  std::optional<runtime::AsyncRwLock::ReadGuard> guard = table.peers.lock.try_read();
  if (!guard) {
    auto waited = co_await table.peers.lock.read();
    // Moving the guard out keeps the lock held to the end of the function, which `found` needs
    // because it points into the map.
    guard = std::move(waited);
  }
  const PeerState* found = find_peer(table.peers.value, key);
  if (found == nullptr) co_return std::nullopt;
  co_return clone_peer_state(*found);
}

asio::awaitable<void> insert_peer(PeerTable& table, const PeerKey& key, PeerState state) {
  // Read before `state` is moved into the map below, after which its cells pointer is empty.
  const std::uint32_t index = state.session_index;
  const auto prefixes = state.cells->routed_prefixes.value;
  const auto candidates = state.cells->candidate_endpoints.value;
  {
    // Each map is locked in its own scope, so no two locks are held together. A task running
    // between the steps may find the peer by key but not yet by endpoint or route; since the main
    // map comes first, an entry in the later maps names a key already entered.
    auto guard = co_await table.peers.lock.write();
    table.peers.value.insert_or_assign(key, std::move(state));
  }
  {
    auto guard = co_await table.peer_by_index.lock.write();
    table.peer_by_index.value.insert_or_assign(index, key);
  }
  {
    auto guard = co_await table.peer_by_endpoint.lock.write();
    // An endpoint already listed for another peer is reassigned to this one.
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
  // Comes last, so the wake-up is counted once the peer is in all the maps.
  wake_ice(table);
}

}  // namespace tarnwick_core::dataplane
