// An IP network as address plus prefix length. The address keeps its host bits, because the
// texts that name networks (LAN subnets, routes from the server) keep them too; membership
// only ever compares the leading prefix bits.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

namespace tarnwick_core {

class IpNetwork {
 public:
  // None when the prefix length is longer than the address family allows.
  static std::optional<IpNetwork> make(const boost::asio::ip::address& address,
                                       unsigned prefix_length);

  const boost::asio::ip::address& address() const { return address_; }
  std::uint8_t prefix_length() const { return prefix_length_; }
  bool is_v4() const { return address_.is_v4(); }

  // True when `candidate` is of the same family and its first prefix_length() bits equal
  // those of address(). A /0 network contains every address of its family.
  bool contains(const boost::asio::ip::address& candidate) const;

  // The same network with the host bits cleared, as the kernel's routing tools want it.
  IpNetwork masked() const;

  // "address/prefix", the address as written by the address type (host bits kept).
  std::string to_string() const;

  friend bool operator==(const IpNetwork&, const IpNetwork&) = default;

 private:
  IpNetwork(const boost::asio::ip::address& address, std::uint8_t prefix_length)
      : address_(address), prefix_length_(prefix_length) {}

  boost::asio::ip::address address_;
  std::uint8_t prefix_length_ = 0;
};

// The number of leading one bits of a netmask, for either family (32 for 255.255.255.255).
unsigned netmask_prefix_length(const boost::asio::ip::address& netmask);

// Whether the address can be a device's own address on the mesh: not loopback (127.0.0.0/8,
// ::1), which would take the host's own loopback traffic into the tunnel, nor the
// unspecified address, the IPv4 broadcast address, multicast or link-local. An IPv4-mapped
// IPv6 address is judged as its IPv4 address.
bool usable_own_address(const boost::asio::ip::address& address);

// Leaves each address of `addresses` (a vector of them) once, the first of each where it
// stood, in time linear in their number: a name's answer may hold tens of thousands.
template <class Addresses>
void keep_first_of_each(Addresses& addresses) {
  if (addresses.size() < 2) return;
  std::unordered_set<boost::asio::ip::address> seen;
  seen.reserve(addresses.size());
  std::size_t kept = 0;
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    if (!seen.insert(addresses[i]).second) continue;
    if (kept != i) addresses[kept] = addresses[i];
    ++kept;
  }
  addresses.erase(addresses.begin() + static_cast<std::ptrdiff_t>(kept), addresses.end());
}

// ---- Address and network texts, as the server, the probe and the settings write them: no
// trimming, no host names, no scope ids. None for anything else.

// An IPv4 or IPv6 address.
std::optional<boost::asio::ip::address> parse_ip_address(std::string_view text);
// "address/length", host bits kept.
std::optional<IpNetwork> parse_cidr(std::string_view text);
// "a.b.c.d:port" or "[v6]:port" (no missing or out-of-range port).
std::optional<boost::asio::ip::udp::endpoint> parse_socket_address(std::string_view text);
// The same form back.
std::string socket_address_text(const boost::asio::ip::udp::endpoint& endpoint);

}  // namespace tarnwick_core
