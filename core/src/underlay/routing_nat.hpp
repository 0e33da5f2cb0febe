// Address translation for a device that routes networks for the mesh: peers send packets
// from their mesh addresses, and the answers only find their way back when this device
// forwards those packets with its own uplink address as their source. Turned on when the
// device's own advertised routes become non-empty and off when they empty or the tunnel stops.
//
// The translation is one nftables table per tunnel, named after its device ("tarnwick_utun0"),
// with a masquerade rule in its postrouting chain; forwarding is the kernel's IPv4 switch. Two
// tunnels of one namespace share the switch: the table's comment keeps the value it had before
// the first of the program's tables, a later table copies that comment, and forwarding goes
// back to it only when the last of the program's tables goes, and only while the switch still
// holds the 1 the program set: an administrator's change since stays. The comment also keeps
// the index of the table's device, which ties the table to that one device when its name comes
// back on another tunnel. Neither operation fails towards its caller: every failure is logged
// and the remaining steps still run.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "underlay/host_marks.hpp"
#include "underlay/host_network.hpp"
#include "util/ip_network.hpp"

namespace tarnwick_core::underlay {

// The nftables script that makes the table `table` afresh, in one transaction: its comment with
// `forwarding_before` and `device_index`, and exactly one rule: traffic from `source` leaving
// through `uplink` takes the uplink's address. A table of that name that is there already (this
// tunnel's from an earlier load, or one a dead tunnel left under the same device name) is
// replaced whole, so its comment names this device.
std::string routing_nat_ruleset(std::string_view table, int forwarding_before,
                                unsigned device_index, std::string_view uplink,
                                std::string_view source);

// The tunnel's table (its device has index `device_index`, 0 when unknown) loaded for its mesh
// prefix (a /10 of the mesh when it has none) on the physical uplink, then forwarding on.
// Without the table, forwarding is left as it is: nothing would know what to set it back to.
boost::asio::awaitable<void> enable_routing_nat(HostNetwork& host, std::string tunnel_interface,
                                                unsigned device_index,
                                                std::optional<IpNetwork> mesh_prefix);

// The tunnel's table deleted, forwarding set back first when it is the program's last table.
// What could not be undone, in the words of a stop's outcome ("the NAT table could not be
// removed: ..."); none when all of it was.
boost::asio::awaitable<std::optional<std::string>> disable_routing_nat(HostNetwork& host,
                                                                       std::string tunnel_interface,
                                                                       unsigned device_index);

// Whose table a removal takes. A tunnel's own stop knows its device's index (0 when it does
// not); the journal's undo knows the index its line names (0 in a line of the previous
// version) and must spare a table whose device still runs: that is a live tunnel's.
struct TableOwner {
  unsigned device_index = 0;
  bool spare_live = false;
};
// Whether the program's table `table` is the owner's: a table that names its device's index is
// when that index is the owner's (or the owner does not know one) and, to be spared, not a live
// device's of the table's name; a table of the previous version, without an index, goes by its
// device name alone.
bool owners_table(const NatTable& table, const TableOwner& owner,
                  std::optional<unsigned> live_index);

// What became of the forwarding switch when a table went.
enum class ForwardingOutcome {
  kNotTouched,    // not the program's last table, or the table said nothing of it
  kSetBack,       // it held the program's 1 and is back at 0
  kWasOn,         // it was on before the program's first table and stays so
  kChangedSince,  // it no longer holds the 1 the program set: left as it is
};

// Removes the program's table `table` when it is the owner's: the part of disable_routing_nat
// the journal's undo shares. Forwarding goes back to the table's comment first when no other
// table of the program is there and the switch still holds what the program set (set back
// before the delete, a crash in between leaves the table, and with it the value, for the next
// helper), and comes on again when another tunnel's table appeared meanwhile. Logs nothing.
struct NatTableRemoval {
  bool present = false;   // the owner's table was there
  bool anothers = false;  // a table of that name was there, of another device
  bool others = false;    // another tunnel's table was there too
  ForwardingOutcome forwarding = ForwardingOutcome::kNotTouched;
  std::string forwarding_found;  // what the switch held when it was left as it was
  std::optional<std::string> forwarding_error;
  std::optional<std::string> delete_error;
  std::optional<std::string> list_error;  // the tables could not be listed: nothing was done
};
boost::asio::awaitable<NatTableRemoval> remove_nat_table(HostNetwork& host, std::string table,
                                                         TableOwner owner);

}  // namespace tarnwick_core::underlay
