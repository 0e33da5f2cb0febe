// Address translation for a device that routes networks for the mesh: peers send packets
// from their mesh addresses, and the answers only find their way back when this device
// forwards those packets with its own uplink address as their source. Turned on when the
// device's own advertised routes become non-empty and off when they empty or the tunnel stops.
//
// The translation is one nftables table of ours, "tarnwick", with a masquerade rule in its
// postrouting chain; forwarding is the kernel's IPv4 switch. Neither operation fails towards
// its caller: every failure is logged and the remaining steps still run.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "underlay/host_network.hpp"
#include "util/ip_network.hpp"

namespace tarnwick_core::underlay {

inline constexpr const char* kNftProgram = "/usr/sbin/nft";
inline constexpr const char* kNatTable = "tarnwick";

// The nftables script that makes the table hold exactly one rule: traffic from `source`
// leaving through `uplink` takes the uplink's address. Loading it again replaces the rule.
std::string routing_nat_ruleset(std::string_view uplink, std::string_view source);

// Forwarding on and the rule loaded for the tunnel's mesh prefix (a /10 of the mesh when it
// has none) on the physical uplink. True when forwarding was off before: the caller keeps
// that for disable_routing_nat.
boost::asio::awaitable<bool> enable_routing_nat(HostNetwork& host, std::string tunnel_interface,
                                                std::optional<IpNetwork> mesh_prefix);

// The table deleted, and forwarding off again when enable_routing_nat turned it on
// (`forwarding_flipped`). The closing line is written only when every part of it worked.
boost::asio::awaitable<void> disable_routing_nat(HostNetwork& host, bool forwarding_flipped);

}  // namespace tarnwick_core::underlay
