// Which of the machine's own addresses the mesh offers to peers as host candidates, and which
// local networks count as "the LAN". Everything works on a snapshot of the interface list,
// so the rules can be exercised on lists a test writes; the host's own list and its
// default-route source address come from HostFacilities.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include "util/ip_network.hpp"
#include "util/result.hpp"

namespace tarnwick_core::underlay {

// One address of one interface, as the OS lists them (an interface with three addresses is
// three entries). `address` is empty for entries of other families (link layer).
struct InterfaceEntry {
  std::string name;
  bool up = false;
  bool loopback = false;
  std::optional<boost::asio::ip::address> address;
  std::optional<boost::asio::ip::address> netmask;
};
using InterfaceSnapshot = std::vector<InterfaceEntry>;

// The host's interface list now (getifaddrs). The error is the system's text.
Result<InterfaceSnapshot> read_os_interfaces();

// The source address the OS would use on its default route: a UDP socket connected to
// 192.0.2.1:9 (connecting sends nothing). None on any failure.
std::optional<boost::asio::ip::address_v4> os_default_route_source();

// What gather_host_candidates asks of the host; tests put their own in.
struct HostFacilities {
  std::function<Result<InterfaceSnapshot>()> interfaces = read_os_interfaces;
  std::function<std::optional<boost::asio::ip::address_v4>()> default_route_source =
      os_default_route_source;
  std::function<void(std::string_view)> log;  // empty: the process log
};

// The name, lowercased, contains a word of virtual machines, containers, bridges or VPNs
// (this tunnel's own device included).
bool is_virtual_interface(std::string_view name);

// Not link-local, multicast, 0.0.0.0, broadcast or loopback, and not inside the mesh.
bool is_usable_host_ipv4(const boost::asio::ip::address_v4& address,
                         const std::optional<IpNetwork>& mesh_prefix);

struct HostIpv4Entry {
  bool is_virtual = false;
  boost::asio::ip::address_v4 address;
};

// In list order: entries that are up, not loopback, with a usable IPv4 address other than
// `excluded`.
std::vector<HostIpv4Entry> next_host_ipv4(
    const InterfaceSnapshot& interfaces, const std::optional<IpNetwork>& mesh_prefix,
    const std::optional<boost::asio::ip::address_v4>& excluded);

inline constexpr std::size_t kMaxHostCandidates = 4;

// Up to four IPv4 host candidates with the listen port: the default-route source address
// first, then interface addresses (physical before virtual, each group by address bytes,
// duplicates merged). Logs when the interface list cannot be read and when candidates beyond
// the fourth are dropped; otherwise silent.
std::vector<boost::asio::ip::udp::endpoint> gather_host_candidates(
    std::uint16_t listen_port, const std::optional<IpNetwork>& mesh_prefix,
    const HostFacilities& host = {});

// In list order: the networks of entries that are up, not loopback and not virtual, with an
// address and a netmask of one family; IPv4 only when usable, IPv6 not link-local or ::1.
// The network keeps the interface address's host bits.
std::vector<IpNetwork> local_subnets(const InterfaceSnapshot& interfaces,
                                     const std::optional<IpNetwork>& mesh_prefix);

struct HostIpv6Entry {
  bool is_virtual = false;
  boost::asio::ip::address_v6 address;
};

// In list order: global unicast (2000::/3) addresses of entries that are up and not
// loopback, virtual interfaces included.
std::vector<HostIpv6Entry> global_ipv6_address(const InterfaceSnapshot& interfaces);

}  // namespace tarnwick_core::underlay
