// The changes a tunnel makes on the host, as the journal of host changes keeps them: told
// before each change and after the tunnel undid one itself, so that whatever a helper that died
// had changed can be undone by the next one. Only these kinds exist; a journal entry of any
// other kind is never acted on, and one of these only leads to undoing an object that carries
// the program's mark (underlay/host_marks.hpp).
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/ip/address_v4.hpp>

#include "util/ip_network.hpp"

namespace tarnwick_core::underlay {

// A resolver file of ours (it begins with the marker line), `dir`/`name`.
struct ResolverFileChange {
  std::string dir;
  std::string name;
  friend bool operator==(const ResolverFileChange&, const ResolverFileChange&) = default;
};

// The resolver directory, made by a run because it was missing.
struct ResolverDirChange {
  std::string dir;
  friend bool operator==(const ResolverDirChange&, const ResolverDirChange&) = default;
};

// The NAT table of a tunnel (its name holds the tunnel's device); its comment keeps the
// forwarding switch's value from before the program's first table, so undoing the table sets
// forwarding back too, and the index of the device it was made for.
struct NftTableChange {
  std::string family;
  std::string name;
  unsigned device_index = 0;  // the tunnel device's; 0 in a line of the previous version
  friend bool operator==(const NftTableChange&, const NftTableChange&) = default;
};

// The exit node's host route that keeps a server on the physical network.
struct HostRouteChange {
  boost::asio::ip::address_v4 host;
  std::optional<boost::asio::ip::address_v4> gateway;  // none for an on-link route
  std::string device;
  unsigned tunnel_index = 0;  // the tunnel device's, the route's metric
  friend bool operator==(const HostRouteChange&, const HostRouteChange&) = default;
};

// The two halves of the IPv6 space; unreachable routes for both block it without touching
// the host's own default route, loopback or link-local routes (all more specific or in the
// local table).
inline constexpr std::array<const char*, 2> kIpv6Halves = {"::/1", "8000::/1"};

// One of the two unreachable routes that block IPv6 while a peer is the exit node.
struct Ipv6BlockChange {
  std::string half;           // one of kIpv6Halves
  unsigned tunnel_index = 0;  // the tunnel device's, the route's metric
  friend bool operator==(const Ipv6BlockChange&, const Ipv6BlockChange&) = default;
};

// Routes through the tunnel's device are not among them: they go with the device, which goes
// with the helper that holds it.
using HostChange = std::variant<ResolverFileChange, ResolverDirChange, NftTableChange,
                                HostRouteChange, Ipv6BlockChange>;

// "resolver file /etc/resolver/mesh", "nft table ip tarnwick", ...: for log lines.
std::string describe(const HostChange& change);

// Where the changes are told. Calls may come from any thread.
class HostChanges {
 public:
  virtual ~HostChanges() = default;
  // Before the changes are made.
  virtual void before(std::span<const HostChange> changes) = 0;
  // After the tunnel undid the changes itself.
  virtual void undone(std::span<const HostChange> changes) = 0;
};

}  // namespace tarnwick_core::underlay
