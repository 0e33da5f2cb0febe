#include "resolver/address_order.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

namespace tarnwick_core::resolver {

namespace ip = boost::asio::ip;

namespace {

using Bytes = ip::address_v6::bytes_type;

// IPv4 as the policy table sees it: mapped into IPv6.
Bytes as_v6(const ip::address& address) {
  return address.is_v4() ? ip::make_address_v6(ip::v4_mapped, address.to_v4()).to_bytes()
                         : address.to_v6().to_bytes();
}

int common_prefix(const Bytes& a, const Bytes& b) {
  int bits = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const unsigned diff = static_cast<unsigned>(a[i] ^ b[i]);
    if (diff == 0) {
      bits += 8;
      continue;
    }
    for (unsigned mask = 0x80; (diff & mask) == 0; mask >>= 1) ++bits;
    break;
  }
  return bits;
}

struct Policy {
  std::array<unsigned char, 16> prefix;
  int length;
  int precedence;
  int label;
};

// The C library's default table (no gai.conf of our own): precedence and label by prefix,
// longest first.
constexpr Policy kPolicies[] = {
    {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 128, 50, 0},       // ::1
    {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 0}, 96, 10, 4},  // IPv4
    {{0}, 96, 20, 3},                                                     // IPv4-compatible
    {{0x20, 0x01, 0, 0}, 32, 40, 7},                                      // Teredo
    {{0x20, 0x02}, 16, 30, 2},                                            // 6to4
    {{0xfe, 0xc0}, 10, 40, 5},                                            // site-local
    {{0xfc}, 7, 40, 6},                                                   // unique local
    {{0}, 0, 40, 1},                                                      // the rest
};

const Policy& policy_of(const Bytes& address) {
  for (const Policy& policy : kPolicies) {
    const Bytes prefix = policy.prefix;
    if (common_prefix(address, prefix) >= policy.length) return policy;
  }
  return kPolicies[std::size(kPolicies) - 1];
}

// Link-local (2), site-local (5) or global (14), as the C library scopes addresses.
int scope_of(const ip::address& address) {
  if (address.is_v4()) {
    const auto b = address.to_v4().to_bytes();
    return b[0] == 127 || (b[0] == 169 && b[1] == 254) ? 2 : 14;
  }
  const ip::address_v6 v6 = address.to_v6();
  if (v6.is_multicast()) return v6.to_bytes()[1] & 0x0f;
  if (v6.is_loopback() || v6.is_link_local()) return 2;
  if (v6.is_site_local()) return 5;
  if (v6.is_v4_mapped()) return scope_of(ip::make_address_v4(ip::v4_mapped, v6));
  return 14;
}

// The address the kernel would send from to `destination`; none when it has no route.
std::optional<ip::address> source_for(const ip::address& destination) {
  sockaddr_storage to{};
  socklen_t length = 0;
  if (destination.is_v4()) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&to);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(9);
    const auto bytes = destination.to_v4().to_bytes();
    std::memcpy(&sin->sin_addr, bytes.data(), bytes.size());
    length = sizeof(sockaddr_in);
  } else {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&to);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(9);
    const auto bytes = destination.to_v6().to_bytes();
    std::memcpy(&sin6->sin6_addr, bytes.data(), bytes.size());
    sin6->sin6_scope_id = static_cast<std::uint32_t>(destination.to_v6().scope_id());
    length = sizeof(sockaddr_in6);
  }
  const int fd = ::socket(to.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return std::nullopt;
  std::optional<ip::address> source;
  sockaddr_storage from{};
  socklen_t from_length = sizeof from;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), length) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&from), &from_length) == 0) {
    if (from.ss_family == AF_INET) {
      ip::address_v4::bytes_type bytes;
      std::memcpy(bytes.data(), &reinterpret_cast<sockaddr_in*>(&from)->sin_addr, bytes.size());
      source = ip::address_v4(bytes);
    } else if (from.ss_family == AF_INET6) {
      Bytes bytes;
      std::memcpy(bytes.data(), &reinterpret_cast<sockaddr_in6*>(&from)->sin6_addr, bytes.size());
      source = ip::address_v6(bytes);
    }
  }
  ::close(fd);
  return source;
}

struct Ranked {
  ip::address destination;
  std::optional<ip::address> source;
};

// Whether `a` goes before `b`.
bool before(const Ranked& a, const Ranked& b) {
  // Unusable destinations last; between two of them only the rules without a source count.
  if (a.source.has_value() != b.source.has_value()) return a.source.has_value();
  const Bytes da = as_v6(a.destination), db = as_v6(b.destination);
  const Policy &pa = policy_of(da), &pb = policy_of(db);
  const int scope_a = scope_of(a.destination), scope_b = scope_of(b.destination);
  if (a.source) {
    // Matching scope, then matching label.
    const bool scope_match_a = scope_a == scope_of(*a.source);
    const bool scope_match_b = scope_b == scope_of(*b.source);
    if (scope_match_a != scope_match_b) return scope_match_a;
    const bool label_match_a = pa.label == policy_of(as_v6(*a.source)).label;
    const bool label_match_b = pb.label == policy_of(as_v6(*b.source)).label;
    if (label_match_a != label_match_b) return label_match_a;
  }
  // Higher precedence, then the smaller scope.
  if (pa.precedence != pb.precedence) return pa.precedence > pb.precedence;
  if (scope_a != scope_b) return scope_a < scope_b;
  // Longest matching prefix, between IPv6 destinations.
  if (a.source && a.destination.is_v6() && b.destination.is_v6()) {
    const int prefix_a = common_prefix(da, as_v6(*a.source));
    const int prefix_b = common_prefix(db, as_v6(*b.source));
    if (prefix_a != prefix_b) return prefix_a > prefix_b;
  }
  return false;
}

}  // namespace

void sort_addresses(std::vector<ip::address>& addresses) {
  if (addresses.size() < 2) return;
  std::vector<Ranked> ranked;
  ranked.reserve(addresses.size());
  for (const auto& address : addresses) ranked.push_back({address, source_for(address)});
  std::stable_sort(ranked.begin(), ranked.end(), before);
  for (std::size_t i = 0; i < ranked.size(); ++i) addresses[i] = ranked[i].destination;
}

}  // namespace tarnwick_core::resolver
