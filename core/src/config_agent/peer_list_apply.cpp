#include "config_agent/peer_list_apply.hpp"

#include <algorithm>
#include <charconv>
#include <set>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "config/log.hpp"
#include "config_agent/exit_choice.hpp"
#include "config_agent/peer_entry.hpp"
#include "nat_probe/probe_message.hpp"
#include "util/ip_network.hpp"

namespace tarnwick_core {

namespace asio = boost::asio;
using asio::ip::udp;
using dataplane::PeerKey;
using dataplane::PeerState;

namespace {

using KeySet = std::set<crypto::X25519Key>;

std::optional<asio::ip::address_v4> parse_ipv4(std::string_view text) {
  const auto address = parse_ip_address(text);
  if (!address || !address->is_v4()) return std::nullopt;
  return address->to_v4();
}

std::optional<asio::ip::address_v6> parse_ipv6(std::string_view text) {
  const auto address = parse_ip_address(text);
  if (!address || !address->is_v6()) return std::nullopt;
  return address->to_v6();
}

void add_name(dns_resolver::MeshNames& names, const PeerInfo& entry) {
  if (const auto v4 = parse_ipv4(entry.tunnel_ip)) {
    names.insert_or_assign(dns_resolver::mesh_name_key(entry.device_name), *v4);
  }
}

asio::awaitable<void> keep_overlay_ipv6(PeerListContext& context, const PeerInfo& own) {
  auto& overlay = context.table.overlay_ipv6;
  const auto current = co_await overlay.get();
  const std::optional<asio::ip::address_v6> wanted =
      own.tunnel_ip_v6 ? parse_ipv6(*own.tunnel_ip_v6) : std::nullopt;
  if (wanted) {
    if (current == wanted) co_return;
    // An address stored before and different from this one stays on the adapter.
    auto added = usable_own_address(asio::ip::address(*wanted))
                     ? context.device.add_ipv6_address(*wanted, kOverlayIpv6PrefixLength)
                     : Result<void>(fail("invalid tunnel address {}", wanted->to_string()));
    if (added) {
      co_await overlay.set(*wanted);
      context.log(fmt::format("[tarnwick] ipv6 mesh: this device is {}/{}", wanted->to_string(),
                              kOverlayIpv6PrefixLength));
    } else {
      context.log(fmt::format(
          "[tarnwick] ipv6 mesh: could not put {}/{} on the adapter ({}) - this device stays "
          "IPv4-only and its peers are not routed to it over IPv6",
          wanted->to_string(), kOverlayIpv6PrefixLength, added.error()));
    }
    co_return;
  }
  if (!current) co_return;
  // Emptied first: a failed removal is not tried again at the next list.
  co_await overlay.set(std::nullopt);
  auto removed = context.device.remove_ipv6_address(*current);
  if (removed) {
    context.log(fmt::format("[tarnwick] ipv6 mesh: {} withdrawn - this device is IPv4-only again",
                            current->to_string()));
  } else {
    context.log(fmt::format(
        "[tarnwick] ipv6 mesh: could not take {} off the adapter ({}) - this device has stopped "
        "answering on it, but the address is still configured",
        current->to_string(), removed.error()));
  }
}

asio::awaitable<void> apply_own_entry(PeerListContext& context, const PeerInfo& own) {
  co_await keep_overlay_ipv6(context, own);

  std::vector<IpNetwork> own_routes;
  for (const AdvertisedRoute& route : own.advertised_routes) {
    if (auto network = parse_cidr(route.cidr)) {
      own_routes.push_back(*network);
    } else {
      context.log(fmt::format("[tarnwick] own advertised route has unparseable CIDR {}, skipping",
                              outside_text(route.cidr)));
    }
  }
  std::vector<IpNetwork> resource_networks;
  for (const ResourceRoute& route : own.resource_routes) {
    if (auto network = parse_cidr(route.cidr)) {
      own_routes.push_back(*network);
      resource_networks.push_back(*network);
    } else {
      context.log(
          fmt::format("[tarnwick] own active resource route has unparseable CIDR {}, skipping",
                      outside_text(route.cidr)));
    }
  }
  if (!context.settings.advertise_own_routes) own_routes.clear();

  bool was_empty = false;
  const bool now_empty = own_routes.empty();
  {
    auto guard = co_await context.table.own_routes.lock.write();
    was_empty = context.table.own_routes.value.empty();
    context.table.own_routes.value = std::move(own_routes);
  }
  // ---- Routing-peer address translation: switched only when own routes appear or vanish;
  // a change of the routes themselves leaves it as it is.
  if (was_empty && !now_empty) {
    co_await context.hooks.enable_routing_nat();
  } else if (!was_empty && now_empty) {
    co_await context.hooks.disable_routing_nat();
  }

  // Without grants this device routes no resource for anyone.
  if (!own.resource_grants) resource_networks.clear();
  co_await context.table.routed_resources.set(std::move(resource_networks));
}

// The peer as add_or_update_peer takes it, or none when the entry cannot be a peer.
std::optional<ListedPeer> listed_peer(PeerListContext& context, const PeerInfo& entry,
                                      const PeerKey& key) {
  std::vector<udp::endpoint> candidates;
  if (entry.lan_endpoint) {
    if (auto lan = parse_socket_address(*entry.lan_endpoint)) candidates.push_back(*lan);
  }
  if (entry.public_endpoint) {
    auto public_endpoint = parse_socket_address(*entry.public_endpoint);
    if (public_endpoint &&
        std::find(candidates.begin(), candidates.end(), *public_endpoint) == candidates.end()) {
      candidates.push_back(*public_endpoint);
    }
  }
  const auto tunnel_ip = parse_ip_address(entry.tunnel_ip);
  if (candidates.empty() || !tunnel_ip) return std::nullopt;

  ListedPeer peer;
  peer.key = key;
  peer.device_name = entry.device_name;
  peer.os = entry.os;
  peer.candidates = std::move(candidates);
  peer.tunnel_ip = *tunnel_ip;
  peer.inbound_replies_only = entry.inbound_replies_only;
  const std::string short_key = entry.public_key_b64.substr(0, 12);

  // A host prefix of the address's own family: /32 would route 2^96 IPv6 addresses to it.
  peer.routes.push_back(host_route(*tunnel_ip));
  for (const AdvertisedRoute& route : entry.advertised_routes) {
    if (auto network = parse_cidr(route.cidr)) {
      peer.routes.push_back(*network);
    } else {
      context.log(fmt::format("[tarnwick] peer {}... advertised unparseable CIDR {}, skipping",
                              short_key, outside_text(route.cidr)));
    }
  }
  for (const ResourceRoute& route : entry.resource_routes) {
    if (auto network = parse_cidr(route.cidr)) {
      peer.routes.push_back(*network);
    } else {
      context.log(
          fmt::format("[tarnwick] peer {}... resource '{}' has unparseable CIDR {}, skipping",
                      short_key, outside_text(route.resource_name), outside_text(route.cidr)));
    }
  }

  for (const PortRule& rule : entry.port_rules) {
    peer.rules.push_back({rule.protocol, rule.port_start, rule.port_end, std::nullopt});
  }
  if (entry.resource_grants) {
    for (const ResourceGrant& grant : *entry.resource_grants) {
      const auto network = parse_cidr(grant.cidr);
      if (!network) {
        context.log(
            fmt::format("[tarnwick] peer {}... has a grant with unparseable CIDR {}, skipping",
                        short_key, outside_text(grant.cidr)));
        continue;
      }
      for (const PortRule& rule : grant.port_rules) {
        peer.rules.push_back({rule.protocol, rule.port_start, rule.port_end, *network});
      }
    }
  }

  if (entry.tunnel_ip_v6) {
    if (auto v6 = parse_ipv6(*entry.tunnel_ip_v6)) {
      peer.tunnel_ip_v6 = *v6;
      peer.routes.push_back(host_route(asio::ip::address(*v6)));
    }
  }
  return peer;
}

asio::awaitable<void> remove_peer(PeerListContext& context, const PeerKey& key) {
  dataplane::PeerTable& table = context.table;
  std::optional<PeerState> taken;
  {
    auto guard = co_await table.peers.lock.write();
    auto it = table.peers.value.find(key);
    if (it == table.peers.value.end()) co_return;
    taken = std::move(it->second);
    table.peers.value.erase(it);
  }
  {
    auto guard = co_await table.peer_by_index.lock.write();
    table.peer_by_index.value.erase(taken->session_index);
  }
  {
    auto guard = co_await table.peer_by_endpoint.lock.write();
    table.peer_by_endpoint.value.erase_peer(key);
  }
  // The relay id entry stays: a late relay datagram then still names the key, and finds no
  // peer for it.
  co_await cleanup_peer_routes(context, *taken, key);
}

// Empties `items` (held by this call alone) an element at a time between yields.
template <class Container>
asio::awaitable<void> free_in_slices(Container& items, runtime::YieldBudget& budget) {
  for (auto it = items.begin(); it != items.end();) {
    it = items.erase(it);
    co_await budget.maybe_yield();
  }
}

}  // namespace

asio::awaitable<void> apply_peer_list(PeerListContext& context, AppliedPeerKeys& applied,
                                      std::string_view own_public_key_b64,
                                      const std::vector<PeerInfo>& peers) {
  KeySet seen_keys;
  dns_resolver::MeshNames new_names;
  // Every step below takes its locks one at a time, so the data plane may run between any
  // two of them: the runtime thread is given back between peers once the budget is spent.
  // The list is still applied whole and in order: the control session awaits this call.
  runtime::YieldBudget budget(context.yield_budget);

  for (const PeerInfo& entry : peers) {
    co_await budget.maybe_yield();
    if (entry.public_key_b64 == own_public_key_b64) {
      add_name(new_names, entry);
      co_await apply_own_entry(context, entry);
      continue;
    }
    const auto key = dataplane::peer_key_from_text(entry.public_key_b64);
    if (!key) continue;
    // Named even when it cannot become a peer below.
    add_name(new_names, entry);
    auto peer = listed_peer(context, entry, *key);
    if (!peer) continue;
    seen_keys.insert(key->bytes);
    co_await add_or_update_peer(context, std::move(*peer));
  }

  for (const crypto::X25519Key& bytes : applied) {
    if (seen_keys.contains(bytes)) continue;
    co_await budget.maybe_yield();
    co_await remove_peer(context, PeerKey{bytes});
  }
  co_await finish_route_changes(context);
  AppliedPeerKeys previous_keys = std::exchange(applied, std::move(seen_keys));

  dns_resolver::MeshNames previous_names;
  {
    auto guard = co_await context.mesh_names.lock.write();
    previous_names = std::exchange(context.mesh_names.value, std::move(new_names));
  }
  // What the previous list left behind is freed in slices too: the keys and names of fifty
  // thousand peers, dropped in one piece, would hold the thread for milliseconds.
  co_await free_in_slices(previous_keys, budget);
  co_await free_in_slices(previous_names, budget);
}

}  // namespace tarnwick_core
