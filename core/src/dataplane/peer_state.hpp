// The per-peer runtime state every task of the running tunnel works on, the maps that find a
// peer from what arrives on the wire, the route table and the queues between the data plane,
// the relay client and the control session.
//
// A PeerState is cheap to copy: the copy shares every cell with the original (one shared
// block), so a write through any copy is seen by all, and only `session_index`, `tunnel_ip`
// and `tunnel_ip_v6` are copied by value. Each cell has its own lock.
//
// Lock discipline: take a map's read lock only to find and copy a PeerState, release it, then
// lock a cell. Never hold a map's lock while taking a peer's session lock.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <memory_resource>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include "dataplane/endpoint_map.hpp"
#include "dataplane/peer_key.hpp"
#include "dataplane/route_table.hpp"
#include "ice/ice_state.hpp"
#include "nat_probe/reprobe.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/async_rw_lock.hpp"
#include "runtime/clock.hpp"
#include "runtime/queue.hpp"
#include "util/ip_network.hpp"
#include "util/keyed_hash.hpp"
#include "wireguard/session.hpp"

namespace tarnwick_core::dataplane {

using Instant = runtime::Instant;

// One element of a peer's access rules. Without `network` the rule is about traffic to this
// device itself; with it, about traffic to a granted resource network.
struct AccessRule {
  std::string protocol;  // "all", "icmp", "tcp" or "udp", compared exactly
  std::optional<std::uint16_t> port_start;
  std::optional<std::uint16_t> port_end;
  std::optional<IpNetwork> network;
};

// A flow this device opened towards a peer. For an ICMP or ICMPv6 echo the source port holds
// the echo identifier and the destination port is 0.
struct FlowKey {
  boost::asio::ip::address source;
  std::uint16_t source_port = 0;
  boost::asio::ip::address destination;
  std::uint16_t destination_port = 0;
  std::uint8_t protocol = 0;
  friend bool operator==(const FlowKey&, const FlowKey&) = default;
};

struct FlowKeyHash {
  HashKey key = process_hash_key();
  std::size_t operator()(const FlowKey& flow) const;
};

// The peer's ICE record (agent, signals, nomination); only touched under `ice_lock`.
using IceState = ice::IceState;

// A value behind an async read-write lock.
template <class T>
struct RwCell {
  runtime::AsyncRwLock lock;
  T value{};

  // A copy of the value. Takes the read lock without suspending when it is free.
  boost::asio::awaitable<T> get() {
    if (auto guard = lock.try_read()) co_return value;
    auto guard = co_await lock.read();
    co_return value;
  }
  // A copy of the value when the read lock is free at once; for paths that run per packet,
  // where even an uncontended get() costs a coroutine frame.
  std::optional<T> try_get() {
    if (auto guard = lock.try_read()) return value;
    return std::nullopt;
  }
  boost::asio::awaitable<void> set(T next) {
    if (auto guard = lock.try_write()) {
      value = std::move(next);
      co_return;
    }
    auto guard = co_await lock.write();
    value = std::move(next);
  }
};

struct TrafficCounters {
  std::atomic<std::uint64_t> tx_bytes{0};
  std::atomic<std::uint64_t> rx_bytes{0};
};

// What the ICE manager keeps about a peer's nominated path from tick to tick.
struct PathWatch {
  std::uint64_t tx_seen = 0;        // the peer's tx bytes at the last tick
  std::optional<Instant> tx_moved;  // the tick that last saw them grow
  std::optional<Instant> probe_sent;
  std::optional<Instant> doubt_since;
};

inline constexpr std::size_t kMaxOutboundFlows = 4096;
inline constexpr std::chrono::seconds kFlowLifetime{300};

// The cells of one peer, shared by every copy of its PeerState.
struct PeerCells {
  // Guards `session`; the pointer itself is set once at creation.
  runtime::AsyncMutex wg_session;
  std::unique_ptr<wireguard::Session> session;

  RwCell<std::string> device_name;
  RwCell<std::optional<std::string>> os;
  RwCell<boost::asio::ip::udp::endpoint> endpoint;
  RwCell<std::vector<boost::asio::ip::udp::endpoint>> candidate_endpoints;
  std::atomic<bool> endpoint_confirmed{false};
  RwCell<std::optional<Instant>> last_rx;
  RwCell<std::optional<Instant>> last_direct_rx;
  RwCell<std::optional<Instant>> last_forced_handshake;
  RwCell<std::vector<IpNetwork>> routed_prefixes;
  RwCell<std::vector<AccessRule>> access_rules;
  // Held only for one lookup or update, never across an await.
  std::mutex outbound_flows_mutex;
  std::unordered_map<FlowKey, Instant, FlowKeyHash> outbound_flows;
  std::atomic<bool> record_flows{false};
  std::atomic<bool> replies_only{false};
  std::atomic<bool> offers_exit_node{false};
  TrafficCounters traffic;
  runtime::AsyncMutex ice_lock;
  IceState ice;
  std::atomic<bool> on_relay{false};
  RwCell<std::optional<Instant>> no_direct_path_since;
  std::atomic<bool> ipv6_offered{false};
  // The nominated path is in doubt: traffic went out on it and it stopped answering, or the
  // peer sends through the relay. While the relay is connected, datagrams take it until the
  // path answers a check again; the path is declared gone only by its consent time-out, as
  // before, so a path that merely hiccups costs no log line and no relay fallback.
  std::atomic<bool> path_in_doubt{false};
  // The last datagram that proved the peer sent it from the address this device sends to.
  RwCell<std::optional<Instant>> last_endpoint_rx;
  // Kept by the ICE manager's task alone, from tick to tick.
  PathWatch path_watch;
};

struct PeerState {
  std::shared_ptr<PeerCells> cells;
  std::uint32_t session_index = 0;
  // The mesh addresses of the latest list: the table's entry is rewritten when they change,
  // copies taken before keep the old ones.
  boost::asio::ip::address tunnel_ip;
  // The peer's IPv6 mesh address when it has one; the cryptokey check admits it as a source.
  std::optional<boost::asio::ip::address_v6> tunnel_ip_v6;
};

// The tunnel MTU of the default settings.
inline constexpr std::uint16_t kDefaultTunnelMtu = 1420;

// What a new PeerState is built from (the peer entry build fills this from the peer list).
struct PeerSetup {
  PeerKey key;
  std::string device_name;
  std::optional<std::string> os;
  std::vector<boost::asio::ip::udp::endpoint> candidate_endpoints;  // at least one
  std::vector<IpNetwork> routed_prefixes;
  std::vector<AccessRule> access_rules;
  bool replies_only = false;
  bool block_inbound_traffic = false;
  std::uint32_t session_index = 0;
  boost::asio::ip::address tunnel_ip;
  std::optional<boost::asio::ip::address_v6> tunnel_ip_v6;
  std::uint16_t persistent_keepalive_secs = 25;
  // The packet device's MTU: the session pads packets up to it, never past it.
  std::uint16_t tunnel_mtu = kDefaultTunnelMtu;
};

// A fresh PeerState with a new session. `now` starts `no_direct_path_since`.
PeerState make_peer_state(
    const crypto::X25519Key& own_private, const PeerSetup& setup, Instant now,
    std::shared_ptr<const wireguard::Clock> session_clock = wireguard::system_clock());
// The same with this device's public key (`own_public`, `own_private`'s) handed in: what the
// peer list uses, so that each new peer costs no derivation of it.
PeerState make_peer_state(
    const crypto::X25519Key& own_private, const crypto::X25519Key& own_public,
    const PeerSetup& setup, Instant now,
    std::shared_ptr<const wireguard::Clock> session_clock = wireguard::system_clock());

// Whether the TUN reader records a peer's outbound flows.
bool wants_flow_records(bool block_inbound_traffic, bool replies_only,
                        const std::vector<AccessRule>& rules);

using PeerMap = std::unordered_map<PeerKey, PeerState, PeerKeyHash>;

// Finds a peer; the caller holds the `peers` read lock while it uses the reference.
const PeerState* find_peer(const PeerMap& map, const PeerKey& key);
// The copy: shared cells, copied plain values.
inline PeerState clone_peer_state(const PeerState& state) {
  return state;
}

struct RelayOutboxItem {
  PeerKey destination;
  std::vector<std::uint8_t> datagram;
};
struct RelayInboxItem {
  RelayId sender;
  std::vector<std::uint8_t> datagram;
};

inline constexpr std::size_t kRelayQueueCapacity = 512;

// The peer table of one tunnel run: created empty at start, dropped at teardown, shared by
// the running tunnel and its tasks.
struct PeerTable {
  // Draws the key of this run's hashes; or takes the one given.
  PeerTable();
  explicit PeerTable(HashKey key);

  // The packet device's MTU, set by the start before the first peer is entered; every new
  // peer's session pads up to it (PeerSetup::tunnel_mtu).
  std::uint16_t tunnel_mtu = kDefaultTunnelMtu;

  RwCell<PeerMap> peers;  // log word: "peers map"
  RwCell<std::unordered_map<std::uint32_t, PeerKey>> peer_by_index;
  RwCell<EndpointMap> peer_by_endpoint;
  // A removed peer's relay id stays (a late relay datagram still names the key). Its node
  // comes from a pool of the table's own rather than the general heap: there, the thousands
  // left behind by a mesh that shrank would each pin a page of the memory the removed peers'
  // state was freed from, and none of it could go back to the system.
  std::pmr::unsynchronized_pool_resource relay_id_nodes;
  RwCell<std::pmr::unordered_map<RelayId, PeerKey, RelayIdHash>> peer_by_relay_id;
  RwCell<RouteTable<PeerKey>> route_table;
  // Which peer's agent a STUN message is for (by username fragment or transaction id); the
  // agents of this table enter it when they are made (start_peer_agent).
  std::shared_ptr<ice::StunOwners> stun_owners;

  runtime::BoundedQueue<RelayOutboxItem> relay_outbox{kRelayQueueCapacity};
  runtime::BoundedQueue<RelayInboxItem> relay_inbox{kRelayQueueCapacity};
  nat_probe::ProbeReplyQueue probe_reply_queue{nat_probe::kProbeReplyQueueCapacity};
  // Set by the relay client while the relay has accepted this device.
  std::atomic<bool> relay_connected{false};
  // Counts what may have given a peer's ICE side something to do outside the ICE task's own
  // steps (a signal, a STUN message, a new peer, new local candidates, the relay coming or
  // going): the ICE task, which otherwise looks at its idle peers only now and then, looks at
  // every peer at its next tick (wake_ice).
  std::atomic<std::uint64_t> ice_wakeups{0};

  // What the peer-list application writes for the inbound policy.
  RwCell<std::optional<boost::asio::ip::address_v6>> overlay_ipv6;
  RwCell<std::vector<IpNetwork>> own_routes;
  RwCell<std::vector<IpNetwork>> routed_resources;
};

inline void wake_ice(PeerTable& table) {
  table.ice_wakeups.fetch_add(1, std::memory_order_release);
}

// Every (key, state) pair, copied under the read lock.
boost::asio::awaitable<std::vector<std::pair<PeerKey, PeerState>>> snapshot_peers(PeerTable& table);
// The pairs whose state `wanted` holds for, copied under the read lock, taken in slices
// between which the thread is given back: a peer that moves in the table meanwhile may be
// left out of this pass. `wanted` runs with the lock held: it may try a cell's lock but
// never wait for one. `load`, when given, is called for each entry some entries before
// `wanted` is, to start loading what `wanted` reads: the cells of thousands of peers are not
// in the cache, and a pass that waits for each in turn spends most of its time waiting.
boost::asio::awaitable<std::vector<std::pair<PeerKey, PeerState>>> snapshot_peers_if(
    PeerTable& table, const std::function<bool(const PeerKey&, const PeerState&)>& wanted,
    const std::function<void(const PeerState&)>& load = {});
// The peer's state copied under the read lock, or none.
boost::asio::awaitable<std::optional<PeerState>> copy_peer(PeerTable& table, const PeerKey& key);

// Enters a peer, its index map entries and its routes (what the peer entry build does for a
// new peer; also used by the test node and tests).
boost::asio::awaitable<void> insert_peer(PeerTable& table, const PeerKey& key, PeerState state);

}  // namespace tarnwick_core::dataplane
