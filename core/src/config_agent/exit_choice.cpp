/*
 * Decides which of a peer's routes are accepted and carries the result into two places: the shared
 * route table, changed under its write lock, and the host's routes, changed through the context.
 * For a known peer, update_peer_routes changes the table and returns a diff, which
 * apply_os_route_diff then turns into host changes. Plain host changes wait in the context's batch
 * until finish_route_changes or an exit route runs them, so a round of peer changes has to end
 * with finish_route_changes.
 */
#include "config_agent/exit_choice.hpp"

#include <algorithm>
#include <utility>

#include "os_routes/routes.hpp"
#include "util/text.hpp"

namespace tarnwick_core {

namespace asio = boost::asio;
using dataplane::PeerKey;

namespace {

// The length must be the family's full width: an IPv4 /24 written with the same address is a
// subnet, not a host route, and does not match.
bool is_host_route_of(const IpNetwork& route, const asio::ip::address& address) {
  const unsigned host_length = route.is_v4() ? 32 : 128;
  return route.prefix_length() == host_length && route.address() == address;
}

bool contains(const std::vector<IpNetwork>& routes, const IpNetwork& route) {
  return std::find(routes.begin(), routes.end(), route) != routes.end();
}

asio::awaitable<void> run_queued_routes(PeerListContext& context) {
  co_await context.route_changes.run(context.underlay.host(), context.interface_name,
                                     context.underlay.tunnel_index());
}

// A plain route joins the batch; an exit route runs its own steps after what was queued.
asio::awaitable<void> queue_change(PeerListContext& context, const IpNetwork& route, bool add) {
  if (!is_exit_route(route)) {
    if (add) {
      context.route_changes.add(route);
    } else {
      context.route_changes.remove(route);
    }
    co_return;
  }
  // Without this, a plain route queued earlier would change after the exit route, out of the
  // callers' order.
  co_await run_queued_routes(context);
  if (add) {
    co_await os_routes::add_os_route(context.underlay, route, context.interface_name);
  } else {
    co_await os_routes::remove_os_route(context.underlay, route, context.interface_name);
  }
}

// Hands back the task without awaiting it. The task refers to the context and route, so both must
// live until it finishes; the callers here await it at once.
asio::awaitable<void> queue_add(PeerListContext& context, const IpNetwork& route) {
  return queue_change(context, route, true);
}
asio::awaitable<void> queue_remove(PeerListContext& context, const IpNetwork& route) {
  return queue_change(context, route, false);
}

}  // namespace

bool exit_node_setting_allows(const std::optional<std::string>& setting,
                              std::string_view candidate) {
  if (!setting) return true;
  const std::string_view wanted = trim(*setting);
  if (wanted.empty() || wanted == "auto") return true;
  if (wanted == "off") return false;
  // Reached by any other text, so " off " is trimmed and refuses all peers, while "Off" is taken
  // as a key and matches no peer of another key text.
  return wanted == candidate;
}

bool is_exit_route(const IpNetwork& route) {
  return route.prefix_length() == 0;
}

IpNetwork host_route(const asio::ip::address& address) {
  return *IpNetwork::make(address, address.is_v4() ? 32 : 128);
}

std::vector<IpNetwork> filter_accepted_routes(
    const std::vector<IpNetwork>& routes, std::string_view key_text,
    const asio::ip::address& tunnel_ip, const std::optional<asio::ip::address_v6>& tunnel_ip_v6,
    const PeerListSettings& settings) {
  std::vector<IpNetwork> accepted;
  accepted.reserve(routes.size());
  const bool exits_allowed = exit_node_setting_allows(settings.exit_node, key_text);
  for (const IpNetwork& route : routes) {
    // With peer routes not accepted, an exit route is already dropped here because its length is
    // 0, so the exit_node setting matters only when they are accepted.
    if (!settings.accept_peer_routes) {
      const bool own_address =
          is_host_route_of(route, tunnel_ip) ||
          (tunnel_ip_v6 && is_host_route_of(route, asio::ip::address(*tunnel_ip_v6)));
      if (!own_address) continue;
    }
    if (!exits_allowed && is_exit_route(route)) continue;
    accepted.push_back(route);
  }
  return accepted;
}

std::vector<IpNetwork> routes_without_own_address(const std::vector<IpNetwork>& routes,
                                                  const asio::ip::address& address) {
  std::vector<IpNetwork> out;
  out.reserve(routes.size());
  for (const IpNetwork& route : routes) {
    if (!is_host_route_of(route, address)) out.push_back(route);
  }
  return out;
}

std::vector<IpNetwork> unroute_peer_prefixes(dataplane::RouteTable<PeerKey>& table,
                                             const std::vector<IpNetwork>& routes,
                                             const PeerKey& key) {
  std::vector<IpNetwork> removed;
  for (const IpNetwork& route : routes) {
    const PeerKey* holder = table.find(route.address(), route.prefix_length());
    // A missing entry or one held by another peer is left out of the result too, which keeps
    // callers from removing a host route that now serves that other peer.
    if (holder == nullptr || *holder != key) continue;
    table.remove(route.address(), route.prefix_length());
    removed.push_back(route);
  }
  return removed;
}

asio::awaitable<void> enter_peer_routes(dataplane::PeerTable& table,
                                        const std::vector<IpNetwork>& routes, const PeerKey& key) {
  auto guard = co_await table.route_table.lock.write();
  for (const IpNetwork& route : routes) {
    table.route_table.value.insert(route.address(), route.prefix_length(), key);
  }
}

asio::awaitable<void> add_new_peer_os_routes(PeerListContext& context,
                                             const std::vector<IpNetwork>& accepted,
                                             const asio::ip::address& tunnel_ip) {
  const auto os_routes = routes_without_own_address(accepted, tunnel_ip);
  for (const IpNetwork& route : os_routes) co_await queue_add(context, route);
  // A flag rather than a call, so several changed peers lead to one re-test in
  // finish_route_changes.
  if (!os_routes.empty()) context.retest_paths = true;
}

// Example: the old routes are A and B, the accepted ones B and C, and another peer has taken A
// over. Only B is removed from the table, then B and C are entered. os_owned is B and os_new is B
// and C, so the host gains C, and A stays for its new holder.
asio::awaitable<OsRouteDiff> update_peer_routes(dataplane::PeerTable& table,
                                                const dataplane::PeerState& peer,
                                                const PeerKey& key,
                                                const std::vector<IpNetwork>& accepted,
                                                const asio::ip::address& tunnel_ip) {
  OsRouteDiff diff;
  diff.os_new = routes_without_own_address(accepted, tunnel_ip);

  auto& routed = peer.cells->routed_prefixes;
  auto routed_guard = co_await routed.lock.write();
  // Has to be taken before routed.value is overwritten below, as this is the last use of the old
  // list for the host's side.
  const std::vector<IpNetwork> os_old = routes_without_own_address(routed.value, peer.tunnel_ip);
  std::vector<IpNetwork> removed;
  {
    // One held write lock: readers never see the peer's routes half gone.
    auto table_guard = co_await table.route_table.lock.write();
    removed = unroute_peer_prefixes(table.route_table.value, routed.value, key);
    for (const IpNetwork& route : accepted) {
      table.route_table.value.insert(route.address(), route.prefix_length(), key);
    }
  }
  for (const IpNetwork& route : os_old) {
    if (contains(removed, route)) diff.os_owned.push_back(route);
  }
  // Stored while the peer's lock is still held, so whoever takes that lock sees a list that
  // matches what was entered in the table.
  routed.value = accepted;
  co_return diff;
}

asio::awaitable<void> apply_os_route_diff(PeerListContext& context, const OsRouteDiff& diff) {
  // Routes in both lists are left alone, so traffic over an unchanged route is not interrupted.
  for (const IpNetwork& route : diff.os_owned) {
    if (!contains(diff.os_new, route)) co_await queue_remove(context, route);
  }
  for (const IpNetwork& route : diff.os_new) {
    if (!contains(diff.os_owned, route)) co_await queue_add(context, route);
  }
  // The vectors are compared in order, so the same routes in another order also ask for a re-test,
  // though no host route changes.
  if (diff.os_new != diff.os_owned) context.retest_paths = true;
}

asio::awaitable<void> cleanup_peer_routes(PeerListContext& context,
                                          const dataplane::PeerState& peer, const PeerKey& key) {
  const std::vector<IpNetwork> routed = co_await peer.cells->routed_prefixes.get();
  std::vector<IpNetwork> removed;
  {
    // The block ends the lock before the loop below, where removing an exit route runs host
    // commands at once.
    auto guard = co_await context.table.route_table.lock.write();
    removed = unroute_peer_prefixes(context.table.route_table.value, routed, key);
  }
  for (const IpNetwork& route : routes_without_own_address(routed, peer.tunnel_ip)) {
    if (contains(removed, route)) co_await queue_remove(context, route);
  }
}

asio::awaitable<void> finish_route_changes(PeerListContext& context) {
  co_await run_queued_routes(context);
  // The batch has run by now, so the re-test meets the new host routes. The flag is cleared before
  // the hook is awaited, so a request made meanwhile is kept for the next call.
  if (!std::exchange(context.retest_paths, false)) co_return;
  co_await context.hooks.refuse_paths_inside_routes();
}

}  // namespace tarnwick_core
