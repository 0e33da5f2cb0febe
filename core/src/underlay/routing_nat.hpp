// Address translation for a device that routes networks for the mesh: peers send packets
// from their mesh addresses, and the answers only find their way back when this device
// forwards those packets with its own uplink address as their source. Turned on when the
// device's own advertised routes become non-empty and off when they empty or the tunnel stops.
//
// The translation is one nftables table per tunnel, named after its device ("tarnwick_utun0"),
// with a masquerade rule in its postrouting chain; forwarding is the kernel's IPv4 switch. Two
// tunnels of one namespace share the switch: the table's comment keeps the value it had before
// the first of the program's tables, a later table copies that comment, and forwarding goes
// back to it only when the last of the program's tables goes. Neither operation fails towards
// its caller: every failure is logged and the remaining steps still run.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "underlay/host_marks.hpp"
#include "underlay/host_network.hpp"
#include "util/ip_network.hpp"

namespace tarnwick_core::underlay {

// The nftables script that makes the table `table` hold exactly one rule: traffic from
// `source` leaving through `uplink` takes the uplink's address. Loading it again replaces the
// rule; the comment is kept by a table that exists already.
std::string routing_nat_ruleset(std::string_view table, int forwarding_before,
                                std::string_view uplink, std::string_view source);

// The tunnel's table loaded for its mesh prefix (a /10 of the mesh when it has none) on the
// physical uplink, then forwarding on. Without the table, forwarding is left as it is: nothing
// would know what to set it back to.
boost::asio::awaitable<void> enable_routing_nat(HostNetwork& host, std::string tunnel_interface,
                                                std::optional<IpNetwork> mesh_prefix);

// The tunnel's table deleted, forwarding set back first when it is the program's last table.
// What could not be undone, in the words of a stop's outcome ("the NAT table could not be
// removed: ..."); none when all of it was.
boost::asio::awaitable<std::optional<std::string>> disable_routing_nat(
    HostNetwork& host, std::string tunnel_interface);

// Removes the program's table `table`: the part of disable_routing_nat the journal's undo
// shares. Forwarding goes back to the table's comment first when no other table of the
// program is there (set back before the delete, a crash in between leaves the table, and with
// it the value, for the next helper), and comes on again when another tunnel's table appeared
// meanwhile. Logs nothing.
struct NatTableRemoval {
  bool present = false;           // the table was there
  bool others = false;            // another tunnel's table was there too
  std::optional<int> forwarding;  // what forwarding was set back to
  std::optional<std::string> forwarding_error;
  std::optional<std::string> delete_error;
  std::optional<std::string> list_error;  // the tables could not be listed: nothing was done
};
boost::asio::awaitable<NatTableRemoval> remove_nat_table(HostNetwork& host, std::string table);

}  // namespace tarnwick_core::underlay
