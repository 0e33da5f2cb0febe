/*
 * Builds a two-namespace network and measures through it by running ip, wg, iperf3 and ping as
 * external programs and reading their exit status or output. make_lab comes first, since the other
 * lab functions take their namespace names, scratch folder and subnet from the Lab it fills.
 * Throughput and memory readings fall back to 0 when the figure cannot be read, so 0 means no
 * measurement.
 */
#include "netns_bench.hpp"

#include <unistd.h>
#include <chrono>

#include <cstdio>
#include <exception>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "support/netns_lab.hpp"

namespace tarnwick_bench {

using namespace std::chrono_literals;
using tarnwick_test::capture;
using tarnwick_test::sh;

// Also runs for a lab that make_lab left half built, so failing commands are ignored. Deleting the
// namespaces takes the veth pair with them.
Lab::~Lab() {
  (void)sh(fmt::format("ip netns del {} 2>/dev/null", a));
  (void)sh(fmt::format("ip netns del {} 2>/dev/null", b));
  (void)sh(fmt::format("rm -rf {}", dir));
}

bool make_lab(Lab& lab, const std::string& tag, const std::string& subnet) {
  lab.a = fmt::format("tw{}{}a", tag, ::getpid());
  lab.b = fmt::format("tw{}{}b", tag, ::getpid());
  lab.subnet = subnet;
  lab.dir = capture("mktemp -d");
  // mktemp ends its output with a newline, which would split every later command that contains the
  // path.
  lab.dir = lab.dir.substr(0, lab.dir.find('\n'));
  for (const auto& ns : {lab.a, lab.b}) {
    if (sh(fmt::format("ip netns add {} && ip -n {} link set lo up", ns, ns)) != 0) return false;
  }
  // vb is created directly inside b, so neither end ever appears in the host's namespace. The &&
  // chain makes any failing step fail the whole call.
  return sh(fmt::format("ip -n {0} link add va type veth peer name vb netns {1} && "
                        "ip -n {0} addr add {2}.1/24 dev va && ip -n {0} link set va up && "
                        "ip -n {1} addr add {2}.2/24 dev vb && ip -n {1} link set vb up",
                        lab.a, lab.b, subnet)) == 0;
}

double iperf(const Lab& lab, const std::string& server_ip, int streams, int seconds) {
  return iperf_between(lab.a, lab.b, lab.dir, server_ip, streams, seconds);
}

double iperf_between(const std::string& client_ns, const std::string& server_ns,
                     const std::string& dir, const std::string& server_ip, int streams,
                     int seconds) {
  // With -1 the server exits after one test, so each call starts its own.
  tarnwick_test::Child server(
      {"ip", "netns", "exec", server_ns, "iperf3", "-s", "-1", "-B", server_ip},
      fmt::format("{}/iperf-server-{}.log", dir, server_ns));
  // Waits about 5 s at most (100 tries, 50 ms apart) for the listener, looking at the socket table
  // rather than connecting, as the server takes just one test. On timeout the client still runs,
  // and its failure gives 0.
  for (int i = 0; i < 100; ++i) {
    if (sh(fmt::format("ip netns exec {} ss -Hltn sport = :5201 | grep -q 5201", server_ns)) == 0)
      break;
    std::this_thread::sleep_for(50ms);
  }
  const std::string out = capture(
      fmt::format("ip netns exec {} iperf3 -J -c {} -P {} -t {} --connect-timeout 3000 2>&1",
                  client_ns, server_ip, streams, seconds));
  // A failed run yields text that is not JSON or lacks these fields; both throw and end as 0.
  try {
    const auto doc = boost::json::parse(out);
    return doc.at("end").at("sum_received").at("bits_per_second").to_number<double>() / 1e9;
  } catch (const std::exception&) {
    return 0;
  }
}

bool wait_up(const std::string& ns, const std::string& ip) {
  // With -w, ping keeps sending until one reply arrives or 10 s pass, so a tunnel still coming up
  // is tolerated.
  return sh(fmt::format("ip netns exec {} ping -q -c 1 -w 10 {} >/dev/null 2>&1", ns, ip)) == 0;
}

double rss_mib(const tarnwick_test::Child& process) {
  std::istringstream status(
      tarnwick_test::read_file(fmt::format("/proc/{}/status", process.pid())));
  std::string line;
  while (std::getline(status, line)) {
    // The kernel gives this in kB: "VmRSS: 20480 kB" becomes 20.0, as stod skips the leading
    // blanks and stops at the unit.
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

bool add_ipv6(const Lab& lab, const std::string& prefix) {
  return sh(fmt::format("ip -n {} addr add {}1/64 nodad dev va && ip -n {} addr add {}2/64 nodad "
                        "dev vb",
                        lab.a, prefix, lab.b, prefix)) == 0;
}

WireguardGoPair start_wireguard_go_pair(const Lab& lab, const std::string& wa,
                                        const std::string& wb, const std::string& ipv6_prefix) {
  WireguardGoPair pair{tarnwick_test::new_keys(), tarnwick_test::new_keys(), {}};
  for (const auto& [ns, tag] : {std::pair{lab.a, wa}, std::pair{lab.b, wb}}) {
    // -f keeps wireguard-go in the foreground; otherwise it would detach and the Child would lose
    // track of it.
    pair.daemons.push_back(std::make_unique<tarnwick_test::Child>(
        std::vector<std::string>{"ip", "netns", "exec", ns, "env",
                                 "WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1", "wireguard-go",
                                 "-f", tag},
        fmt::format("{}/wg-{}.log", lab.dir, tag)));
  }
  // wg set needs the control sockets, so both interfaces must answer wg show first.
  for (int i = 0; i < 100; ++i) {
    if (sh(fmt::format("ip netns exec {} wg show {} >/dev/null 2>&1 && ip netns exec {} wg show "
                       "{} >/dev/null 2>&1",
                       lab.a, wa, lab.b, wb)) == 0)
      break;
    std::this_thread::sleep_for(50ms);
  }
  // The temporary stream closes at the end of the statement, so the key is on file before wg reads
  // it.
  std::ofstream(lab.dir + "/a.key") << pair.a.priv << "\n";
  std::ofstream(lab.dir + "/b.key") << pair.b.priv << "\n";
  const auto configure = [&](const std::string& ns, const std::string& name, char own, char other,
                             const std::string& peer_pub) {
    const std::string endpoint = ipv6_prefix.empty()
                                     ? fmt::format("{}.{}:51820", lab.subnet, other)
                                     : fmt::format("[{}{}]:51820", ipv6_prefix, other);
    sh(fmt::format(
        "ip netns exec {0} wg set {1} private-key {2}/{3}.key listen-port 51820 peer {4} "
        "endpoint {5} allowed-ips 10.70.0.{6}/32 && "
        "ip -n {0} addr add 10.70.0.{7}/24 dev {1} && ip -n {0} link set {1} mtu 1420 up",
        ns, name, lab.dir, own, peer_pub, endpoint, other, own == 'a' ? 1 : 2));
  };
  configure(lab.a, wa, 'a', '2', pair.b.pub);
  configure(lab.b, wb, 'b', '1', pair.a.pub);
  return pair;
}

}  // namespace tarnwick_bench
