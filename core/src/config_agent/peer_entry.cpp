#include "config_agent/peer_entry.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "config/log.hpp"
#include "config_agent/exit_choice.hpp"
#include "crypto/random.hpp"
#include "nat_probe/probe_message.hpp"

namespace tarnwick_core {

namespace asio = boost::asio;
using asio::ip::udp;
using dataplane::PeerKey;
using dataplane::PeerState;
using wireguard::SessionResult;

namespace {

// The handshake initiation is far smaller; the size matches the other senders' buffers.
constexpr std::size_t kHandshakeBuffer = 2048;

struct Derived {
  bool offers_exit = false;
  std::vector<IpNetwork> accepted;
  bool record_flows = false;
  std::string log_key;
};

Derived derive(const PeerListContext& context, const ListedPeer& peer) {
  Derived d;
  d.offers_exit = std::any_of(peer.routes.begin(), peer.routes.end(), is_exit_route);
  const std::string key_text = dataplane::peer_key_text(peer.key);
  d.accepted = filter_accepted_routes(peer.routes, key_text, peer.tunnel_ip, peer.tunnel_ip_v6,
                                      context.settings);
  d.record_flows = dataplane::wants_flow_records(context.settings.block_inbound_traffic,
                                                 peer.inbound_replies_only, peer.rules);
  d.log_key = key_text.substr(0, 12);
  return d;
}

asio::awaitable<std::vector<udp::endpoint>> offerable_candidates(
    PeerListContext& context, const std::vector<udp::endpoint>& candidates,
    std::vector<udp::endpoint>* left_out) {
  std::vector<udp::endpoint> offerable;
  for (const udp::endpoint& candidate : candidates) {
    if (co_await is_inside_tunnel(context, candidate.address())) {
      if (left_out != nullptr) left_out->push_back(candidate);
    } else {
      offerable.push_back(candidate);
    }
  }
  co_return offerable;
}

void add_remote_candidates(PeerListContext& context, dataplane::IceState& ice,
                           const std::vector<udp::endpoint>& offerable) {
  for (const udp::endpoint& address : offerable) {
    auto added = context.hooks.add_remote_candidate(ice, address);
    if (!added) {
      context.log(fmt::format("[tarnwick] ice: rejected observed remote address {}: {}",
                              socket_address_text(address), added.error()));
    }
  }
}

asio::awaitable<void> map_endpoints(dataplane::PeerTable& table,
                                    const std::vector<udp::endpoint>& candidates,
                                    const PeerKey& key) {
  auto guard = co_await table.peer_by_endpoint.lock.write();
  for (const udp::endpoint& endpoint : candidates) {
    table.peer_by_endpoint.value.insert_or_assign(endpoint, key);
  }
}

asio::awaitable<void> send_initial_handshake(PeerListContext& context, const PeerState& state,
                                             const std::vector<udp::endpoint>& candidates) {
  std::array<std::uint8_t, kHandshakeBuffer> buffer{};
  auto session = co_await state.cells->wg_session.lock();
  const SessionResult result = state.cells->session->initiate_handshake(buffer, false);
  if (result.type != SessionResult::Type::WriteToNetwork) co_return;
  const auto log = [&context](std::string_view kind, std::string line) {
    if (!context.handshake_lines) return context.log(line);
    const auto verdict = context.handshake_lines->should_log(kind, context.clock.now());
    if (verdict.log) context.log(line + dataplane::suppressed_suffix(verdict.suppressed));
  };
  for (const udp::endpoint& address : candidates) {
    const std::string text = socket_address_text(address);
    auto sent = co_await context.send_direct(address, result.bytes);
    if (sent) {
      log("sent", fmt::format("[tarnwick] sent initial handshake init to {} (local_index={})", text,
                              state.session_index));
    } else {
      log("failed", fmt::format("[tarnwick] failed to send initial handshake init to {}: {}", text,
                                sent.error()));
    }
  }
}

// A receiver index names the peer a handshake response or data message is for: one that a
// stranger can guess lets them aim forged messages at a peer, so the base is random, with
// the low byte left for the session's own numbering. Zero is never used.
std::uint32_t unused_session_index(
    const std::unordered_map<std::uint32_t, dataplane::PeerKey>& taken) {
  for (;;) {
    std::array<std::uint8_t, 4> bytes{};
    crypto::random_bytes(bytes);
    std::uint32_t index = 0;
    std::memcpy(&index, bytes.data(), sizeof index);
    index &= ~std::uint32_t{0xFF};
    if (index != 0 && !taken.contains(index)) return index;
  }
}

asio::awaitable<void> add_new_peer(PeerListContext& context, ListedPeer peer, Derived derived) {
  dataplane::PeerTable& table = context.table;
  std::uint32_t session_index = 0;
  {
    auto guard = co_await table.peer_by_index.lock.read();
    session_index = unused_session_index(table.peer_by_index.value);
  }

  dataplane::PeerSetup setup;
  setup.key = peer.key;
  setup.device_name = peer.device_name;
  setup.os = peer.os;
  setup.candidate_endpoints = peer.candidates;
  setup.routed_prefixes = derived.accepted;
  setup.access_rules = peer.rules;
  setup.replies_only = peer.inbound_replies_only;
  setup.block_inbound_traffic = context.settings.block_inbound_traffic;
  setup.session_index = session_index;
  setup.tunnel_ip = peer.tunnel_ip;
  setup.tunnel_ip_v6 = peer.tunnel_ip_v6;
  setup.tunnel_mtu = table.tunnel_mtu;
  PeerState state = dataplane::make_peer_state(context.own_private, context.own_public, setup,
                                               context.clock.now(), context.session_clock);
  state.cells->offers_exit_node = derived.offers_exit;
  // Relay-only runs no ICE manager, so nothing would ever move the peer onto the relay.
  state.cells->on_relay = context.settings.relay_only;

  co_await context.hooks.start_ice_agent(state.cells->ice, peer.key);
  std::vector<udp::endpoint> left_out;
  const auto offerable = co_await offerable_candidates(context, peer.candidates, &left_out);
  if (!left_out.empty()) {
    context.log(fmt::format(
        "[tarnwick] ice: not offering {} to ICE for peer {}... - inside the tunnel (a mesh "
        "address or a route this device accepted)",
        nat_probe::socket_address_list(left_out), derived.log_key));
  }
  add_remote_candidates(context, state.cells->ice, offerable);

  // The route table points at the key before the entry is in `peers`: packets routed there
  // meanwhile find no peer, which the outbound path handles.
  co_await enter_peer_routes(table, derived.accepted, peer.key);
  {
    auto guard = co_await table.peer_by_index.lock.write();
    table.peer_by_index.value.insert_or_assign(state.session_index, peer.key);
  }
  {
    auto guard = co_await table.peer_by_relay_id.lock.write();
    table.peer_by_relay_id.value.insert_or_assign(dataplane::relay_id(peer.key), peer.key);
  }
  co_await map_endpoints(table, peer.candidates, peer.key);
  {
    auto guard = co_await table.peers.lock.write();
    table.peers.value.insert_or_assign(peer.key, state);
  }
  dataplane::wake_ice(table);

  co_await send_initial_handshake(context, state, peer.candidates);
  co_await add_new_peer_os_routes(context, derived.accepted, peer.tunnel_ip);
}

// The entry's mesh addresses follow the list. The next list builds the peer's old OS route
// list without the host route of the stored address: kept at the address the peer was created
// with, a changed address would leave the new host route in that list, and every later list
// would try to delete an OS route that was never added.
asio::awaitable<void> keep_mesh_addresses(dataplane::PeerTable& table, const PeerState& existing,
                                          const ListedPeer& peer) {
  if (existing.tunnel_ip == peer.tunnel_ip && existing.tunnel_ip_v6 == peer.tunnel_ip_v6) {
    co_return;
  }
  auto guard = co_await table.peers.lock.write();
  const auto it = table.peers.value.find(peer.key);
  // Only the entry this update worked on: one made meanwhile keeps its own.
  if (it == table.peers.value.end() || it->second.cells != existing.cells) co_return;
  it->second.tunnel_ip = peer.tunnel_ip;
  it->second.tunnel_ip_v6 = peer.tunnel_ip_v6;
}

asio::awaitable<void> update_existing_peer(PeerListContext& context, ListedPeer peer,
                                           Derived derived, PeerState existing) {
  dataplane::PeerCells& cells = *existing.cells;
  const bool confirmed = cells.endpoint_confirmed.load();
  const udp::endpoint endpoint = co_await cells.endpoint.get();

  const auto offerable = co_await offerable_candidates(context, peer.candidates, nullptr);
  bool nominated = false;
  {
    auto ice = co_await cells.ice_lock.lock();
    add_remote_candidates(context, cells.ice, offerable);
    nominated = cells.ice.path_nominated();
  }
  dataplane::wake_ice(context.table);
  // A nominated ICE path, or an address the peer was heard from and still lists, stays.
  const bool still_listed =
      std::find(peer.candidates.begin(), peer.candidates.end(), endpoint) != peer.candidates.end();
  if (!nominated && (!confirmed || !still_listed)) {
    co_await cells.endpoint.set(peer.candidates.front());
  }

  co_await cells.candidate_endpoints.set(peer.candidates);
  co_await cells.device_name.set(peer.device_name);
  co_await cells.os.set(peer.os);

  const OsRouteDiff diff = co_await update_peer_routes(context.table, existing, peer.key,
                                                       derived.accepted, peer.tunnel_ip);
  co_await keep_mesh_addresses(context.table, existing, peer);

  cells.replies_only = peer.inbound_replies_only;
  cells.offers_exit_node = derived.offers_exit;
  cells.record_flows = derived.record_flows;
  co_await cells.access_rules.set(peer.rules);

  // Addresses the peer no longer lists keep their entries: it may still send from them.
  co_await map_endpoints(context.table, peer.candidates, peer.key);

  co_await apply_os_route_diff(context, diff);
}

}  // namespace

asio::awaitable<bool> is_inside_tunnel(PeerListContext& context, const asio::ip::address& address) {
  if (context.mesh_prefix && context.mesh_prefix->contains(address)) co_return true;
  auto guard = co_await context.table.route_table.lock.read();
  const auto match = context.table.route_table.value.lookup_match(address);
  // An exit node's default route does not make every address part of the mesh.
  co_return match && match->length != 0;
}

asio::awaitable<void> add_or_update_peer(PeerListContext& context, ListedPeer peer) {
  Derived derived = derive(context, peer);
  std::optional<PeerState> existing = co_await dataplane::copy_peer(context.table, peer.key);
  context.log(
      fmt::format("[tarnwick] add_or_update_peer: pubkey={}... name={} candidates={} branch={}",
                  derived.log_key, outside_text(peer.device_name),
                  nat_probe::socket_address_list(peer.candidates), existing ? "EXISTING" : "NEW"));
  if (existing) {
    co_await update_existing_peer(context, std::move(peer), std::move(derived),
                                  std::move(*existing));
  } else {
    co_await add_new_peer(context, std::move(peer), std::move(derived));
  }
}

}  // namespace tarnwick_core
