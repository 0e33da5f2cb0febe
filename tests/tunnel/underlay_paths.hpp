// The underlays a tunnel must cross besides a plain IPv4 link of 1500 bytes, built between two
// namespaces of a test: an IPv6 link, IPv4 links of 1400 bytes, and a 1280-byte link between
// two routers that send ICMP "fragmentation needed" or drop it (and over IPv6, where routers
// never fragment, ICMPv6 "packet too big"). A counter on each end's
// interface shows how many fragments arrived. (Sizes are not counted there: a veth pair hands
// a segmentation-offload send across whole, so the receiving end sees runs, not datagrams.)
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "support/netns_lab.hpp"
#include "support/temp_dir.hpp"

namespace tarnwick_dataplane_test {

enum class Underlay { ipv6_1500, ipv4_1400, ipv4_1280_icmp, ipv4_1280_no_icmp, ipv6_1280_icmp };

inline std::string underlay_name(Underlay underlay) {
  switch (underlay) {
    case Underlay::ipv6_1500:
      return "Ipv6Link1500";
    case Underlay::ipv4_1400:
      return "Ipv4Links1400";
    case Underlay::ipv4_1280_icmp:
      return "Ipv4Middle1280WithIcmp";
    case Underlay::ipv4_1280_no_icmp:
      return "Ipv4Middle1280IcmpDropped";
    case Underlay::ipv6_1280_icmp:
      return "Ipv6Middle1280WithIcmp";
  }
  return "?";
}

// Two ends, each with its interface "wan0" towards the other.
struct UnderlayPath {
  Underlay kind = Underlay::ipv4_1400;
  std::string a, b;            // the ends' namespaces
  std::string a_host, b_host;  // their addresses on the underlay
  int narrowest = 1500;        // the smallest MTU on the way

  bool ipv6() const { return kind == Underlay::ipv6_1500 || kind == Underlay::ipv6_1280_icmp; }
  // A socket address of an end as a WireGuard endpoint is written.
  std::string endpoint(const std::string& host, int port) const {
    return ipv6() ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
  }
};

// Builds `kind` in `lab`: the ends, and for the 1280-byte middle link two routers between them
//   a (wan0 1500) -- r1 -- (1280) -- r2 -- (1500 wan0) b
// A router's ICMP "destination unreachable" is dropped where it is made for the last kind.
inline ::testing::AssertionResult build_underlay(tarnwick_test::NetnsLab& lab, Underlay kind,
                                                 UnderlayPath& path) {
  path.kind = kind;
  path.a = lab.add();
  path.b = lab.add();
  if (path.a.empty() || path.b.empty()) return ::testing::AssertionFailure() << "namespaces";
  const auto step = [](bool ok, const std::string& what) {
    return ok ? ::testing::AssertionSuccess() : ::testing::AssertionFailure() << what;
  };
  switch (kind) {
    case Underlay::ipv6_1500:
      path.a_host = "fd85::1";
      path.b_host = "fd85::2";
      return step(lab.link(path.a, "wan0", "fd85::1/64 nodad", path.b, "wan0", "fd85::2/64 nodad"),
                  "link");
    case Underlay::ipv4_1400:
      path.a_host = "192.168.85.1";
      path.b_host = "192.168.85.2";
      path.narrowest = 1400;
      if (!lab.link(path.a, "wan0", "192.168.85.1/24", path.b, "wan0", "192.168.85.2/24"))
        return step(false, "link");
      return step(lab.exec(path.a, "ip link set wan0 mtu 1400") == 0 &&
                      lab.exec(path.b, "ip link set wan0 mtu 1400") == 0,
                  "mtu");
    case Underlay::ipv4_1280_icmp:
    case Underlay::ipv4_1280_no_icmp:
    case Underlay::ipv6_1280_icmp: {
      const bool v6 = path.ipv6();
      // Host `host` of subnet `n`, and the subnet, in the path's family.
      const auto at = [v6](int n, int host) {
        return v6 ? fmt::format("fd{}::{}", n, host) : fmt::format("192.168.{}.{}", n, host);
      };
      const auto subnet = [v6](int n) {
        return v6 ? fmt::format("fd{}::/64", n) : fmt::format("192.168.{}.0/24", n);
      };
      const std::string length = v6 ? "/64 nodad" : "/24";
      const std::string ip = v6 ? "ip -6" : "ip -4";
      const std::string forward =
          v6 ? "sysctl -qw net.ipv6.conf.all.forwarding=1" : "sysctl -qw net.ipv4.ip_forward=1";
      path.a_host = at(86, 1);
      path.b_host = at(88, 2);
      path.narrowest = 1280;
      const std::string r1 = lab.add(), r2 = lab.add();
      if (r1.empty() || r2.empty()) return step(false, "router namespaces");
      if (!lab.link(path.a, "wan0", at(86, 1) + length, r1, "r1a", at(86, 2) + length) ||
          !lab.link(r1, "r1r2", at(87, 1) + length, r2, "r2r1", at(87, 2) + length) ||
          !lab.link(r2, "r2b", at(88, 1) + length, path.b, "wan0", at(88, 2) + length))
        return step(false, "links");
      bool ok =
          lab.exec(r1, fmt::format("ip link set r1r2 mtu 1280 && {} && {} route add {} via {}",
                                   forward, ip, subnet(88), at(87, 2))) == 0 &&
          lab.exec(r2, fmt::format("ip link set r2r1 mtu 1280 && {} && {} route add {} via {}",
                                   forward, ip, subnet(86), at(87, 1))) == 0 &&
          lab.exec(path.a, fmt::format("{} route add default via {}", ip, at(86, 2))) == 0 &&
          lab.exec(path.b, fmt::format("{} route add default via {}", ip, at(88, 1))) == 0;
      if (ok && kind == Underlay::ipv4_1280_no_icmp) {
        for (const auto& router : {r1, r2}) {
          ok = ok && lab.exec(router,
                              "nft add table ip twicmp && nft add chain ip twicmp out { type "
                              "filter hook output priority 0 \\; } && nft add rule ip twicmp out "
                              "icmp type destination-unreachable drop") == 0;
        }
      }
      return step(ok, "routers");
    }
  }
  return step(false, "unknown underlay");
}

// Counts the fragments arriving on `ns`'s wan0.
inline bool count_fragments(tarnwick_test::NetnsLab& lab, const tarnwick_test::TempDir& dir,
                            const std::string& ns) {
  const auto rules = dir.path() / fmt::format("count-{}.nft", ns);
  std::ofstream(rules)
      << "table netdev twwire {\n"
         "  counter fragments {}\n"
         "  chain in {\n"
         "    type filter hook ingress device \"wan0\" priority 0; policy accept;\n"
         "    meta protocol ip ip frag-off & 0x3fff != 0 counter name \"fragments\"\n"
         "    meta protocol ip6 exthdr frag exists counter name \"fragments\"\n"
         "  }\n"
         "}\n";
  return lab.exec(ns, "nft -f " + rules.string()) == 0;
}

// The fragments count_fragments has seen; -1 when the counter cannot be read.
inline long fragments(const std::string& ns) {
  const std::string out = tarnwick_test::capture(
      fmt::format("ip netns exec {} nft list counter netdev twwire fragments 2>&1", ns));
  const auto at = out.find("packets ");
  long packets = -1;
  if (at == std::string::npos || std::sscanf(out.c_str() + at, "packets %ld", &packets) != 1)
    return -1;
  return packets;
}

}  // namespace tarnwick_dataplane_test
