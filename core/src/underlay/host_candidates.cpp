/*
 * Chooses which of the machine's IPv4 addresses to offer peers, and lists its local networks and
 * global IPv6 addresses. Two functions ask the system, one through getifaddrs and one through a
 * UDP socket; the others filter the snapshot they are given and keep no state between calls.
 * gather_host_candidates joins both sources: the default-route address leads, and the interface
 * addresses follow, sorted and cut to the limit. The name and address rules are shared, so
 * changing one affects both candidates and local subnets.
 */
#include "underlay/host_candidates.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <memory>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "config/log.hpp"
#include "util/files.hpp"

namespace tarnwick_core::underlay {

namespace ip = boost::asio::ip;

namespace {

// Matched as substrings of a lowercased name, so words must be lowercase here, and "veth" also
// catches "veth12ab". Keep the array size equal to the number of words: a spare element would be
// an empty view, which is found in every name and would make each interface virtual.
constexpr std::array<std::string_view, 16> kVirtualWords = {
    "vethernet", "hyper-v", "vmware", "vmnet",    "vmenet",    "virtualbox", "vbox",   "docker",
    "wsl",       "veth",    "virbr",  "zerotier", "tailscale", "utun",       "bridge", "tarnwick",
};

std::optional<ip::address> address_of(const sockaddr* sa) {
  if (sa == nullptr) return std::nullopt;
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    return ip::address_v4(ntohl(in->sin_addr.s_addr));
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    ip::address_v6::bytes_type bytes;
    std::copy(std::begin(in6->sin6_addr.s6_addr), std::end(in6->sin6_addr.s6_addr), bytes.begin());
    return ip::address_v6(bytes);
  }
  return std::nullopt;
}

// Closes the socket on every return path of os_default_route_source; a negative descriptor, from a
// failed socket call, is left alone.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

std::string address_list(const std::vector<ip::address_v4>& addresses) {
  std::string out = "[";
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    if (i > 0) out += ", ";
    out += addresses[i].to_string();
  }
  return out + "]";
}

}  // namespace

// Entries that are down or have no IP address are kept too; choosing among them is left to the
// filters below.
Result<InterfaceSnapshot> read_os_interfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return Error{os_error_text(errno)};
  // Frees the list on every way out, an exception included. Names and addresses are copied, so the
  // snapshot does not depend on it.
  std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> owner(list, &::freeifaddrs);
  InterfaceSnapshot snapshot;
  for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    InterfaceEntry entry;
    entry.name = it->ifa_name != nullptr ? it->ifa_name : "";
    entry.up = (it->ifa_flags & IFF_UP) != 0;
    entry.loopback = (it->ifa_flags & IFF_LOOPBACK) != 0;
    entry.address = address_of(it->ifa_addr);
    entry.netmask = address_of(it->ifa_netmask);
    snapshot.push_back(std::move(entry));
  }
  return snapshot;
}

// connect makes the kernel choose a route and with it a source address, which getsockname reads
// back. Without a route to the target, connect fails and the result is none. The address is not
// judged here; gather_host_candidates puts it through is_usable_host_ipv4.
std::optional<ip::address_v4> os_default_route_source() {
  FdCloser sock{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  if (sock.fd < 0) return std::nullopt;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  // The address is left open for connect to settle, and the port, 0 from the zeroed struct, lets
  // the kernel pick a free one.
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(sock.fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
    return std::nullopt;
  }
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(9);
  target.sin_addr.s_addr = htonl(0xC0000201);  // 192.0.2.1, a documentation address
  if (::connect(sock.fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
    return std::nullopt;
  }
  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (::getsockname(sock.fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
      local.sin_family != AF_INET) {
    return std::nullopt;
  }
  return ip::address_v4(ntohl(local.sin_addr.s_addr));
}

bool is_virtual_interface(std::string_view name) {
  std::string lower(name);
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char can hold for bytes above 127.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return std::any_of(kVirtualWords.begin(), kVirtualWords.end(),
                     [&](std::string_view word) { return lower.find(word) != std::string::npos; });
}

bool is_usable_host_ipv4(const ip::address_v4& address,
                         const std::optional<IpNetwork>& mesh_prefix) {
  const auto b = address.to_bytes();
  if (b[0] == 169 && b[1] == 254) return false;
  if (b[0] >= 224 && b[0] <= 239) return false;
  if (address.is_unspecified() || address == ip::address_v4::broadcast()) return false;
  if (b[0] == 127) return false;
  // An address inside the mesh belongs to the tunnel itself, not to the network beneath it.
  // Without a prefix this test is skipped.
  if (mesh_prefix && mesh_prefix->contains(address)) return false;
  return true;
}

std::vector<HostIpv4Entry> next_host_ipv4(const InterfaceSnapshot& interfaces,
                                          const std::optional<IpNetwork>& mesh_prefix,
                                          const std::optional<ip::address_v4>& excluded) {
  std::vector<HostIpv4Entry> out;
  for (const InterfaceEntry& entry : interfaces) {
    // The family is checked before to_v4, which throws for an IPv6 address.
    if (!entry.up || entry.loopback || !entry.address || !entry.address->is_v4()) continue;
    const ip::address_v4 address = entry.address->to_v4();
    if (!is_usable_host_ipv4(address, mesh_prefix)) continue;
    if (excluded && address == *excluded) continue;
    // Virtual interfaces are marked, not dropped, so the caller can rank them behind physical
    // ones.
    out.push_back({is_virtual_interface(entry.name), address});
  }
  return out;
}

std::vector<ip::udp::endpoint> gather_host_candidates(std::uint16_t listen_port,
                                                      const std::optional<IpNetwork>& mesh_prefix,
                                                      const HostFacilities& host) {
  auto log = [&](std::string_view line) { log_line_to(host.log, line); };

  std::optional<ip::address_v4> first;
  // An empty callback is skipped, as calling an empty std::function throws; the interface callback
  // below is guarded in the same way.
  if (host.default_route_source) {
    if (auto source = host.default_route_source();
        source && !source->is_unspecified() && is_usable_host_ipv4(*source, mesh_prefix)) {
      first = *source;
    }
  }

  std::vector<ip::address_v4> ordered;
  // Leads the list whatever interface it belongs to, as its name is not looked at.
  if (first) ordered.push_back(*first);

  auto interfaces =
      host.interfaces ? host.interfaces() : Result<InterfaceSnapshot>(InterfaceSnapshot{});
  // Not fatal: ordered then holds the default-route address, or nothing.
  if (!interfaces) {
    log(fmt::format(
        "[tarnwick] ice: could not enumerate interfaces ({}) - using the default route address "
        "only",
        interfaces.error()));
  } else {
    auto entries = next_host_ipv4(*interfaces, mesh_prefix, first);
    std::stable_sort(entries.begin(), entries.end(),
                     [](const HostIpv4Entry& a, const HostIpv4Entry& b) {
                       if (a.is_virtual != b.is_virtual) return !a.is_virtual;
                       return a.address.to_bytes() < b.address.to_bytes();
                     });
    entries.erase(std::unique(entries.begin(), entries.end(),
                              [](const HostIpv4Entry& a, const HostIpv4Entry& b) {
                                return a.address == b.address;
                              }),
                  entries.end());
    for (const HostIpv4Entry& entry : entries) ordered.push_back(entry.address);
  }

  if (ordered.size() > kMaxHostCandidates) {
    // Copied for the log before resize discards them: of six addresses, the last two land here.
    const std::vector<ip::address_v4> dropped(ordered.begin() + kMaxHostCandidates, ordered.end());
    log(fmt::format(
        "[tarnwick] ice: {} usable interface addresses - offering the {} highest-priority, "
        "dropping {}",
        ordered.size(), kMaxHostCandidates, address_list(dropped)));
    ordered.resize(kMaxHostCandidates);
  }

  std::vector<ip::udp::endpoint> candidates;
  candidates.reserve(ordered.size());
  for (const auto& address : ordered) candidates.emplace_back(address, listen_port);
  return candidates;
}

std::vector<IpNetwork> local_subnets(const InterfaceSnapshot& interfaces,
                                     const std::optional<IpNetwork>& mesh_prefix) {
  std::vector<IpNetwork> out;
  for (const InterfaceEntry& entry : interfaces) {
    if (!entry.up || entry.loopback || is_virtual_interface(entry.name)) continue;
    if (!entry.address || !entry.netmask) continue;
    const ip::address& address = *entry.address;
    // An address and a netmask of different families cannot form a network.
    if (address.is_v4() != entry.netmask->is_v4()) continue;
    if (address.is_v6()) {
      if (address.to_v6().is_link_local() || address.to_v6().is_loopback()) continue;
    } else if (!is_usable_host_ipv4(address.to_v4(), mesh_prefix)) {
      continue;
    }
    if (auto network = IpNetwork::make(address, netmask_prefix_length(*entry.netmask))) {
      out.push_back(*network);
    }
  }
  return out;
}

std::vector<HostIpv6Entry> global_ipv6_address(const InterfaceSnapshot& interfaces) {
  std::vector<HostIpv6Entry> out;
  for (const InterfaceEntry& entry : interfaces) {
    if (!entry.up || entry.loopback || !entry.address || !entry.address->is_v6()) continue;
    const ip::address_v6 address = entry.address->to_v6();
    const std::uint8_t first_byte = address.to_bytes()[0];
    // 2000::/3 fixes the top three bits to 001, so the first byte runs from 0x20 to 0x3F:
    // 2001:db8::1 starts with 0x20 and passes, while fd00::1 (0xFD) and fe80::1 (0xFE) do not.
    if (first_byte < 0x20 || first_byte > 0x3F) continue;
    out.push_back({is_virtual_interface(entry.name), address});
  }
  return out;
}

}  // namespace tarnwick_core::underlay
