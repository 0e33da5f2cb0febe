// What the namespace benchmarks share: two namespaces and a scratch folder removed when the
// benchmark ends, and iperf3 TCP throughput between the namespaces.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/netns_lab.hpp"

namespace tarnwick_bench {

struct Lab {
  std::string a, b, dir;
  std::string subnet;  // of the veth pair: a has .1, b has .2
  ~Lab();
};

// Two fresh namespaces named after `tag` and this process, joined by a veth pair with
// `subnet`.1/24 in a and `subnet`.2/24 in b, and a scratch folder. False on failure.
bool make_lab(Lab& lab, const std::string& tag, const std::string& subnet);

// Gbit/s that lab.b's iperf3 server received from lab.a, or 0.
double iperf(const Lab& lab, const std::string& server_ip, int streams, int seconds);
// The same from `client_ns` to a server at `server_ip` in `server_ns`, its log in `dir`
// (runs at once need servers in distinct namespaces).
double iperf_between(const std::string& client_ns, const std::string& server_ns,
                     const std::string& dir, const std::string& server_ip, int streams,
                     int seconds);

// True once `ip` answers a ping from `ns` (within 10 s).
bool wait_up(const std::string& ns, const std::string& ip);

// Resident memory of the process in MiB.
double rss_mib(const tarnwick_test::Child& process);

// A wireguard-go pair over the lab's veth, port 51820: interface `wa` in a with 10.70.0.1/24
// and `wb` in b with 10.70.0.2/24, MTU 1420. The interface names must differ between
// benchmarks that may run at once: wireguard-go's control sockets are not per namespace.
// With `ipv6_prefix` ("fd70::"), each reaches the other at that prefix and 1 or 2 (the lab's
// IPv6 addresses, see add_ipv6) instead of the IPv4 subnet.
struct WireguardGoPair {
  tarnwick_test::Keys a, b;
  std::vector<std::unique_ptr<tarnwick_test::Child>> daemons;  // a's, then b's
};
WireguardGoPair start_wireguard_go_pair(const Lab& lab, const std::string& wa,
                                        const std::string& wb, const std::string& ipv6_prefix = "");

// Gives the lab's veth ends `prefix`1/64 (a) and `prefix`2/64 (b) at once (no duplicate
// address detection). False on failure.
bool add_ipv6(const Lab& lab, const std::string& prefix);

}  // namespace tarnwick_bench
