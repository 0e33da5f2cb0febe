// One listed peer made into the running tunnel's state. A key the tunnel does not know gets
// a complete entry: a WireGuard session, an ICE agent, its index map entries and routes, and
// at once a handshake initiation to each of its addresses. A known key is refreshed in place
// through its shared cells; its session, agent and traffic state run on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <boost/asio/ip/udp.hpp>

#include "config_agent/peer_list_context.hpp"
#include "dataplane/peer_state.hpp"
#include "util/ip_network.hpp"

namespace tarnwick_core {

// A peer as the peer-list application prepared it from its list entry.
struct ListedPeer {
  dataplane::PeerKey key;
  std::string device_name;
  std::optional<std::string> os;
  // Not empty: the LAN endpoint, then the public endpoint.
  std::vector<boost::asio::ip::udp::endpoint> candidates;
  // The host route of the tunnel address first; before the acceptance filters.
  std::vector<IpNetwork> routes;
  std::vector<dataplane::AccessRule> rules;
  boost::asio::ip::address tunnel_ip;
  std::optional<boost::asio::ip::address_v6> tunnel_ip_v6;
  bool inbound_replies_only = false;
};

// Creates or refreshes the peer's entry. Failures are logged; nothing is returned.
boost::asio::awaitable<void> add_or_update_peer(PeerListContext& context, ListedPeer peer);

// Whether an address is one the mesh itself carries: inside this device's tunnel network,
// or matched by an accepted route narrower than a default route. Such an address can never
// be a path to a peer. Takes the route table's read lock.
boost::asio::awaitable<bool> is_inside_tunnel(PeerListContext& context,
                                              const boost::asio::ip::address& address);

}  // namespace tarnwick_core
