// The host's routes for the networks this device accepts from peers: each accepted network
// is routed into the packet device so that applications' packets reach the TUN reader. A
// default route (prefix length 0, either family) is the exit node: the underlay is set up
// first, then two IPv4 half-space routes win over the host's own default route without
// replacing it; IPv6 is blocked rather than routed.
//
// Both log their outcome and never fail towards the caller, which goes on with its next
// network. Plain routes take no lock; the exit-node steps run under the context's exit_lock.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "underlay/exit_state.hpp"
#include "util/ip_network.hpp"

namespace tarnwick_core::os_routes {

boost::asio::awaitable<void> add_os_route(underlay::UnderlayContext& context, IpNetwork network,
                                          std::string tunnel_interface);

boost::asio::awaitable<void> remove_os_route(underlay::UnderlayContext& context, IpNetwork network,
                                             std::string tunnel_interface);

}  // namespace tarnwick_core::os_routes
