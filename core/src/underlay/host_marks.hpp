// The marks by which the program knows the host objects it made. The host is shared with its
// administrator, other programs and other users' tunnels, and a journal of changes lies in a
// folder its user can write; so what decides whether an object is the program's is a mark on
// the object itself, which only a holder of the network capability can set:
// - every route the tunnel adds carries the program's own route protocol number, and every
//   delete names it, so a route of the same prefix that anyone else made stays;
// - the exit node's host routes and IPv6 block also carry, as their metric, the index of the
//   tunnel device they were made for: two tunnels of one namespace keep apart, and a route
//   whose device still exists belongs to a live tunnel; every delete names the route's device
//   too (the IPv6 block's is "lo"), so it can never take another tunnel's route of the same
//   prefix, which goes through that tunnel's own device;
// - each tunnel's nftables table is named after its device and keeps in its comment the
//   forwarding switch's value from before the first of the program's tables was made, and the
//   index of its device: a device name can come back on another tunnel, an index does not.
//
// The add and the delete of each marked route are built here, for the tunnel, the exit node
// and the journal's undo alike.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/json/object.hpp>

#include "underlay/host_network.hpp"
#include "util/ip_network.hpp"
#include "util/result.hpp"

namespace tarnwick_core::underlay {

// The route protocol of every route the program adds: a number the kernel and the routing
// daemons leave unused (not in iproute2's rt_protos), so `ip route` needs no name for it.
inline constexpr unsigned kRouteProtocol = 147;

inline constexpr const char* kNftProgram = "/usr/sbin/nft";

// An interface name the kernel accepts and no tool reads as anything but a name.
bool valid_device_name(std::string_view name);

// `ip` arguments for a route through the tunnel's device: "-4 route add 10.20.0.0/16 dev
// utun0 proto 147"; the delete ("del") removes only the program's route of that prefix.
std::vector<std::string> device_route_args(std::string_view verb, const IpNetwork& network,
                                           std::string_view device);
// The same as one line of `ip -batch` ("route add 10.20.0.0/16 dev utun0 proto 147\n").
std::string device_route_batch_line(std::string_view verb, const IpNetwork& network,
                                    std::string_view device);

// Why the tunnel whose device had index `index` may not change routes through `device` any
// more: the device is gone, or its name is another device's now (a route delete names the
// device by name, which would take that tunnel's route). None while it is the tunnel's own,
// or when the index is not known (0).
std::optional<std::string> not_the_tunnels_device(HostNetwork& host, std::string_view device,
                                                  unsigned index);

// The exit node's host route for `host` through the physical `device`, made for the tunnel
// device of index `tunnel_index`.
std::vector<std::string> host_route_args(std::string_view verb, boost::asio::ip::address_v4 host,
                                         const std::optional<boost::asio::ip::address_v4>& gateway,
                                         std::string_view device, unsigned tunnel_index);
// One unreachable half of the IPv6 block, made for the tunnel device of index `tunnel_index`:
// "-6 route add unreachable ::/1 dev lo proto 147 metric 9".
std::vector<std::string> ipv6_half_args(std::string_view verb, std::string_view half,
                                        unsigned tunnel_index);

// "tarnwick_utun0": the NAT table of the tunnel with that device.
inline constexpr std::string_view kNatTablePrefix = "tarnwick_";
std::string nat_table_name(std::string_view device);
// The device of a table name of the program's pattern; none for any other name.
std::optional<std::string> nat_table_device(std::string_view table);

// The table's comment: the forwarding switch's value before the program's first table and
// the index of the tunnel device the table was made for, "ip_forward was 0, device index 9"
// (without the index when it is not known, 0). The index tells a live tunnel's table from one a
// dead tunnel left under a device name that another tunnel has taken since.
std::string nat_table_comment(int forwarding, unsigned device_index);
// What a comment of that form says; tables of the previous version say only "ip_forward was
// N". None for any other comment.
struct TableMarks {
  int forwarding = 0;
  std::optional<unsigned> device_index;
};
std::optional<TableMarks> read_table_comment(std::string_view comment);

// The program's tables of the namespace (family ip), with what their comments say.
struct NatTable {
  std::string name;
  std::optional<int> forwarding;
  std::optional<unsigned> device_index;
};
// From `nft list tables ip`: the names of the program's pattern.
std::vector<std::string> nat_table_names(std::string_view listing);
// From `nft -t list table ip NAME`: the table's comment, none without one.
std::optional<std::string> table_comment(std::string_view listing);
boost::asio::awaitable<Result<std::vector<NatTable>>> program_nat_tables(HostNetwork& host);

// The routes of an `ip -j ... route show` listing, each a JSON object; none when the listing
// is not a JSON array.
std::vector<boost::json::object> ip_route_entries(std::string_view ip_json);

// The halves of an IPv6 block in `ip -j -6 route show proto 147 type unreachable`, each with
// the tunnel index in its metric.
struct MarkedHalf {
  std::string half;
  unsigned tunnel_index = 0;
};
std::vector<MarkedHalf> marked_ipv6_halves(std::string_view ip_json);

}  // namespace tarnwick_core::underlay
