// Which of the routes a peer asks for this device accepts, and how the route table and the
// host's routes through the tunnel follow the accepted routes of each peer.
//
// A route equals another when family, address as written (host bits included) and length
// are equal. An exit route is any route of length 0. A peer's OS route list is its accepted
// routes without the host route of its tunnel address, which the tunnel's own network
// already covers; its IPv6 mesh address stays in it.
//
// Lock order: a peer's routed_prefixes before route_table. No lock is held across an OS
// command.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v6.hpp>

#include "config_agent/peer_list_context.hpp"
#include "dataplane/peer_state.hpp"
#include "dataplane/route_table.hpp"
#include "util/ip_network.hpp"

namespace tarnwick_core {

// Whether the exit_node setting lets `candidate` (a peer's key as padded base64) be an exit:
// absent, empty, or "auto" after trimming allow every peer, "off" none, any other text only
// the peer whose key text it is. Case-sensitive.
bool exit_node_setting_allows(const std::optional<std::string>& setting,
                              std::string_view candidate);

bool is_exit_route(const IpNetwork& route);
// The address with length 32 (IPv4) or 128 (IPv6).
IpNetwork host_route(const boost::asio::ip::address& address);

// Without accept_peer_routes only the host routes of the peer's own addresses stay; an exit
// route the exit_node setting does not allow for this peer goes. Order kept.
std::vector<IpNetwork> filter_accepted_routes(
    const std::vector<IpNetwork>& routes, std::string_view key_text,
    const boost::asio::ip::address& tunnel_ip,
    const std::optional<boost::asio::ip::address_v6>& tunnel_ip_v6,
    const PeerListSettings& settings);

// Every host route whose address is `address` taken out.
std::vector<IpNetwork> routes_without_own_address(const std::vector<IpNetwork>& routes,
                                                  const boost::asio::ip::address& address);

// Deletes each route the table maps to `key`; returns those deleted, in order. Entries that
// belong to another key stay.
std::vector<IpNetwork> unroute_peer_prefixes(dataplane::RouteTable<dataplane::PeerKey>& table,
                                             const std::vector<IpNetwork>& routes,
                                             const dataplane::PeerKey& key);

// Enters every route for the key under the route table's write lock; an entry already there
// changes hands.
boost::asio::awaitable<void> enter_peer_routes(dataplane::PeerTable& table,
                                               const std::vector<IpNetwork>& routes,
                                               const dataplane::PeerKey& key);

// A new peer, once it is in the table: queues its OS route list, and the ICE re-test when
// that list was not empty.
boost::asio::awaitable<void> add_new_peer_os_routes(PeerListContext& context,
                                                    const std::vector<IpNetwork>& accepted,
                                                    const boost::asio::ip::address& tunnel_ip);

// The OS routes an existing peer should have now, and those of its old list it still owned
// after its old route-table entries were deleted (a route another peer took over is not).
struct OsRouteDiff {
  std::vector<IpNetwork> os_new;
  std::vector<IpNetwork> os_owned;
};

// An existing peer's route table and routed_prefixes moved to `accepted`. The old OS list is
// built with the tunnel address stored in the entry, the new one with `tunnel_ip`.
boost::asio::awaitable<OsRouteDiff> update_peer_routes(dataplane::PeerTable& table,
                                                       const dataplane::PeerState& peer,
                                                       const dataplane::PeerKey& key,
                                                       const std::vector<IpNetwork>& accepted,
                                                       const boost::asio::ip::address& tunnel_ip);

// Queues the removal of the owned routes no longer wanted, then the addition of the wanted
// ones not owned; and the ICE re-test when the two lists differ.
boost::asio::awaitable<void> apply_os_route_diff(PeerListContext& context, const OsRouteDiff& diff);

// A removed peer: its route-table entries (those still its own) and their OS routes go.
boost::asio::awaitable<void> cleanup_peer_routes(PeerListContext& context,
                                                 const dataplane::PeerState& peer,
                                                 const dataplane::PeerKey& key);

// The OS route changes the calls above queued, in their order, and then the one ICE re-test
// when any of them asked for it. An exit route is not queued: the changes queued before it
// run first, then its own steps, so the order holds throughout.
boost::asio::awaitable<void> finish_route_changes(PeerListContext& context);

}  // namespace tarnwick_core
