// Data plane throughput and latency, side by side in one run: two network namespaces joined
// by a veth pair carry iperf3 TCP over the bare veth (the ceiling here), over a pair of
// wireguard-go daemons and over a pair of tarnwick-node daemons, with 1 and 4 streams; then
// ping round trips, CPU seconds each daemon spent on the TCP runs and idle memory (RSS) of
// each daemon with one peer; our pair runs as a node does by default (with its crypto
// workers) and with none. Then single-stream throughput of both over the paths that are not
// IPv4 at 1500 bytes: the veth's IPv6 addresses, and the veth at 1400 bytes (a full datagram
// of either, 1420 + 60 bytes, is sent in fragments there). Then the summary lines: four
// streams over one stream through our nodes as they run by default, the single-stream ratio
// of ours to wireguard-go over IPv6 and across the 1400-byte link, the mtu lines one sender
// writes while sending to two peers behind 1400-byte links whose endpoints share a slot of a
// fixed 256-slot table, the single-stream throughput to a peer on a clean link while the same
// sender sends to a narrow peer over that while it sends to another clean peer, and last the
// single-stream throughput ratio of ours to wireguard-go.
// Needs root (namespaces) and wireguard-go, wg, iperf3 and ping.
//
//   bench_dataplane [SECONDS]   (per iperf3 run, default 5)
//   bench_dataplane SECONDS beside   (only the sender beside narrow and clean peers)
//
// TARNWICK_NODE_THREADS sets the nodes' I/O threads (default 1), TARNWICK_NODE_CRYPTO_THREADS
// the workers of the default run (default: as a node picks them on this machine).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "dataplane/crypto_workers.hpp"
#include "netns_bench.hpp"
#include "support/fnv_slot.hpp"
#include "support/netns_lab.hpp"

namespace {

using namespace std::chrono_literals;
using tarnwick_test::capture;
using tarnwick_test::Keys;
using tarnwick_test::new_keys;
using tarnwick_test::read_file;
using tarnwick_test::sh;
// A daemon started in the background, stopped by its own pid when it goes.
using Daemon = tarnwick_test::Child;
using tarnwick_bench::iperf;
using tarnwick_bench::iperf_between;
using tarnwick_bench::Lab;
using tarnwick_bench::rss_mib;
using tarnwick_bench::wait_up;

// User plus system CPU seconds the process has spent so far.
double cpu_seconds(const Daemon& daemon) {
  std::istringstream stat(read_file(fmt::format("/proc/{}/stat", daemon.pid())));
  std::string field;
  double ticks = 0;
  for (int i = 1; stat >> field && i <= 15; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Average round trip in ms of 50 pings, or 0.
double ping_ms(const Lab& lab, const std::string& ip) {
  const std::string out =
      capture(fmt::format("ip netns exec {} ping -q -c 50 -i 0.02 {} 2>&1", lab.a, ip));
  const auto at = out.find("rtt min/avg/max/mdev = ");
  if (at == std::string::npos) return 0;
  std::istringstream s(out.substr(at + 23));
  double min = 0, avg = 0;
  char slash;
  s >> min >> slash >> avg;
  return avg;
}

struct Row {
  std::string name;
  double tcp1 = 0, tcp4 = 0, rtt = 0, cpu_a = 0, cpu_b = 0, rss_a = 0, rss_b = 0;
};

void print_row(const Row& r, bool daemon) {
  if (daemon) {
    std::printf("%-24s %9.2f %9.2f %9.3f %10.1f %10.1f %10.1f %10.1f\n", r.name.c_str(), r.tcp1,
                r.tcp4, r.rtt, r.cpu_a, r.cpu_b, r.rss_a, r.rss_b);
  } else {
    std::printf("%-24s %9.2f %9.2f %9.3f %10s %10s %10s %10s\n", r.name.c_str(), r.tcp1, r.tcp4,
                r.rtt, "-", "-", "-", "-");
  }
}

// Runs the pair: daemons are measured for CPU across both TCP runs, RSS when idle.
Row measure(const Lab& lab, const std::string& name, const Daemon& da, const Daemon& db,
            const std::string& b_ip, int seconds) {
  Row row{name};
  row.rss_a = rss_mib(da);
  row.rss_b = rss_mib(db);
  const double a0 = cpu_seconds(da), b0 = cpu_seconds(db);
  row.tcp1 = iperf(lab, b_ip, 1, seconds);
  row.tcp4 = iperf(lab, b_ip, 4, seconds);
  row.cpu_a = cpu_seconds(da) - a0;
  row.cpu_b = cpu_seconds(db) - b0;
  row.rtt = ping_ms(lab, b_ip);
  return row;
}

// What one sender does beside peers behind narrow links.
struct Beside {
  int mtu_lines = -1;  // in 10 s of sending to two narrow peers whose endpoints share a slot
  double clean_beside_clean = 0, clean_beside_narrow = 0;  // tcp1 Gb/s to a clean peer
};

// One sender (workers and I/O threads as the pair runs), in a namespace of its own, with
// four peers each in theirs: two behind 1400-byte links (both ends), the second's port picked
// so that both endpoints share a slot of a fixed 256-slot table, and two on 1500-byte links.
Beside beside_narrow(const std::string& node, int seconds, int threads,
                     const std::string& crypto_extra) {
  tarnwick_test::NetnsLab lab;
  std::string dir = capture("mktemp -d");
  dir = dir.substr(0, dir.find('\n'));
  struct Peer {
    std::uint8_t net;  // 192.168.{net}.2 on its link, 10.74.0.{net - 70} in the tunnel
    bool narrow;
    std::uint16_t port = 51821;
    std::string ns;
    Keys keys = new_keys();
    std::string ip() const { return fmt::format("10.74.0.{}", net - 70); }
    std::string endpoint() const { return fmt::format("192.168.{}.2:{}", net, port); }
  };
  std::vector<Peer> peers{{74, true}, {75, true}, {76, false}, {77, false}};
  peers[1].port = tarnwick_test::port_in_slot_of({192, 168, 75, 2}, {192, 168, 74, 2}, 51821);
  const std::string s = lab.add();
  const Keys ks = new_keys();
  const auto config = [&](const Keys& own, const std::string& ip, int port,
                          const std::string& peer_list) {
    return fmt::format(
        R"({{"private_key": "{}", "listen_port": {}, "tunnel_ip": "{}", "tunnel_prefix": 24,)"
        R"( "mtu": 1420, "lan_subnets": [], "threads": {},{} "peers": [{}]}})",
        own.priv, port, ip, threads, crypto_extra, peer_list);
  };
  const auto peer_entry = [](const std::string& pub, const std::string& endpoint,
                             const std::string& ip) {
    return fmt::format(R"({{"public_key": "{}", "endpoint": "{}", "tunnel_ip": "{}"}})", pub,
                       endpoint, ip);
  };
  std::string list;
  std::vector<std::unique_ptr<Daemon>> daemons;
  for (auto& peer : peers) {
    peer.ns = lab.add();
    const std::string side = fmt::format("p{}", peer.net);
    if (!lab.link(s, side, fmt::format("192.168.{}.1/24", peer.net), peer.ns, "wan0",
                  fmt::format("192.168.{}.2/24", peer.net)) ||
        (peer.narrow && (lab.exec(s, fmt::format("ip link set {} mtu 1400", side)) != 0 ||
                         lab.exec(peer.ns, "ip link set wan0 mtu 1400") != 0))) {
      std::fprintf(stderr, "could not build the lab of narrow and clean peers\n");
      return {};
    }
    list += (list.empty() ? "" : ", ") + peer_entry(peer.keys.pub, peer.endpoint(), peer.ip());
    std::ofstream(fmt::format("{}/{}.json", dir, peer.net))
        << config(peer.keys, peer.ip(), peer.port,
                  peer_entry(ks.pub, fmt::format("192.168.{}.1:51821", peer.net), "10.74.0.1"));
    daemons.push_back(
        std::make_unique<Daemon>(std::vector<std::string>{"ip", "netns", "exec", peer.ns, node,
                                                          fmt::format("{}/{}.json", dir, peer.net)},
                                 fmt::format("{}/{}.log", dir, peer.net)));
  }
  std::ofstream(dir + "/s.json") << config(ks, "10.74.0.1", 51821, list);
  const std::string log = dir + "/s.log";
  daemons.push_back(std::make_unique<Daemon>(
      std::vector<std::string>{"ip", "netns", "exec", s, node, dir + "/s.json"}, log));
  std::this_thread::sleep_for(500ms);
  for (const auto& peer : peers) {
    if (!wait_up(s, peer.ip()))
      std::fprintf(stderr, "peer %s did not come up:\n%s\n", peer.ip().c_str(),
                   read_file(log).c_str());
  }
  // Two transfers at once from the sender; Gb/s of the first.
  const auto first_beside = [&](const Peer& measured, const Peer& other, int secs) {
    double beside = 0;
    std::thread next([&] { beside = iperf_between(s, other.ns, dir, other.ip(), 1, secs); });
    const double rate = iperf_between(s, measured.ns, dir, measured.ip(), 1, secs);
    next.join();
    return rate;
  };
  Beside result;
  const auto mtu_lines = [&] {
    const std::string text = read_file(log);
    int n = 0;
    for (auto at = text.find("[tarnwick] mtu: "); at != std::string::npos;
         at = text.find("[tarnwick] mtu: ", at + 1))
      ++n;
    return n;
  };
  const int before = mtu_lines();
  (void)first_beside(peers[0], peers[1], 10);
  result.mtu_lines = mtu_lines() - before;
  result.clean_beside_clean = first_beside(peers[2], peers[3], seconds);
  result.clean_beside_narrow = first_beside(peers[2], peers[0], seconds);
  daemons.clear();
  (void)sh(fmt::format("rm -rf {}", dir));
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
  const std::string node =
      (std::filesystem::path(argv[0]).parent_path() / "tarnwick-node").string();
  if (::geteuid() != 0) {
    std::fprintf(stderr, "bench_dataplane needs root for network namespaces\n");
    return 2;
  }
  const char* env_threads = std::getenv("TARNWICK_NODE_THREADS");
  const int threads = env_threads != nullptr ? std::atoi(env_threads) : 1;
  const char* env_crypto = std::getenv("TARNWICK_NODE_CRYPTO_THREADS");
  const std::optional<int> crypto_threads =
      env_crypto != nullptr ? std::optional<int>(std::atoi(env_crypto)) : std::nullopt;
  const std::string crypto_extra =
      crypto_threads ? fmt::format(R"( "crypto_threads": {},)", *crypto_threads) : "";
  const auto print_beside = [](const Beside& beside) {
    std::printf("\n%-24s %14s %14s\n", "clean peer (tcp1 Gb/s)", "beside clean", "beside narrow");
    std::printf("%-24s %14.2f %14.2f\n", "tarnwick-node", beside.clean_beside_clean,
                beside.clean_beside_narrow);
  };
  const auto print_beside_summary = [](const Beside& beside) {
    std::printf(
        "mtu lines in 10 s while sending to two narrow peers whose endpoints share a slot: %d\n",
        beside.mtu_lines);
    std::printf("ratio tcp1 to a clean peer beside a narrow peer / beside a clean peer: %.2f\n",
                beside.clean_beside_clean > 0
                    ? beside.clean_beside_narrow / beside.clean_beside_clean
                    : 0.0);
  };
  if (argc > 2 && std::string(argv[2]) == "beside") {
    const Beside beside = beside_narrow(node, seconds, threads, crypto_extra);
    print_beside(beside);
    print_beside_summary(beside);
    return 0;
  }
  Lab lab;
  if (!tarnwick_bench::make_lab(lab, "bench", "192.168.70")) return 1;

  std::printf("%-24s %9s %9s %9s %10s %10s %10s %10s\n", "path", "tcp1 Gb/s", "tcp4 Gb/s", "rtt ms",
              "cpu A s", "cpu B s", "rss A MiB", "rss B MiB");
  Row raw{"veth"};
  raw.tcp1 = iperf(lab, "192.168.70.2", 1, seconds);
  raw.tcp4 = iperf(lab, "192.168.70.2", 4, seconds);
  raw.rtt = ping_ms(lab, "192.168.70.2");
  print_row(raw, false);

  Row wg;
  {
    // The control sockets under /var/run/wireguard are not per namespace: distinct names.
    const auto pair =
        tarnwick_bench::start_wireguard_go_pair(lab, fmt::format("twb{}a", ::getpid() % 100000),
                                                fmt::format("twb{}b", ::getpid() % 100000));
    if (!wait_up(lab.a, "10.70.0.2")) std::fprintf(stderr, "wireguard-go pair did not come up\n");
    std::this_thread::sleep_for(1s);
    wg = measure(lab, "wireguard-go", *pair.daemons[0], *pair.daemons[1], "10.70.0.2", seconds);
    print_row(wg, true);
  }

  constexpr const char* kIpv6Prefix = "fd70::";
  // Where an end of the lab is reached: its IPv4 address, or its IPv6 one under `ipv6_prefix`.
  const auto endpoint_of = [&lab](char end, const std::string& ipv6_prefix, int port) {
    return ipv6_prefix.empty() ? fmt::format("{}.{}:{}", lab.subnet, end, port)
                               : fmt::format("[{}{}]:{}", ipv6_prefix, end, port);
  };
  // Our pair, as a node runs by default or with `crypto_threads` workers, its peers reaching
  // each other as endpoint_of says. `full`: every measurement, printed as a row; otherwise
  // the single-stream throughput alone.
  const auto run_pair = [&](const std::string& name, std::optional<int> crypto_threads,
                            const std::string& ipv6_prefix, bool full) {
    const Keys ka = new_keys(), kb = new_keys();
    std::string extra = crypto_extra;
    if (!ipv6_prefix.empty()) extra += R"( "ipv6_peer_paths": true,)";
    const auto config = [threads, &extra](const Keys& own, const std::string& ip, const Keys& peer,
                                          const std::string& endpoint, const std::string& peer_ip) {
      return fmt::format(
          R"({{"private_key": "{}", "listen_port": 51821, "tunnel_ip": "{}", "tunnel_prefix": 24,)"
          R"( "mtu": 1420, "lan_subnets": [], "threads": {},{} "peers": [{{"public_key": "{}", "endpoint": "{}",)"
          R"( "tunnel_ip": "{}"}}]}})",
          own.priv, ip, threads, extra, peer.pub, endpoint, peer_ip);
    };
    std::ofstream(lab.dir + "/a.json")
        << config(ka, "10.71.0.1", kb, endpoint_of('2', ipv6_prefix, 51821), "10.71.0.2");
    std::ofstream(lab.dir + "/b.json")
        << config(kb, "10.71.0.2", ka, endpoint_of('1', ipv6_prefix, 51821), "10.71.0.1");
    Daemon da({"ip", "netns", "exec", lab.a, node, lab.dir + "/a.json"}, lab.dir + "/tw-a.log");
    Daemon db({"ip", "netns", "exec", lab.b, node, lab.dir + "/b.json"}, lab.dir + "/tw-b.log");
    std::this_thread::sleep_for(500ms);
    if (!wait_up(lab.a, "10.71.0.2"))
      std::fprintf(stderr, "tarnwick-node pair did not come up:\n%s\n",
                   read_file(lab.dir + "/tw-a.log").c_str());
    std::this_thread::sleep_for(1s);
    if (!full) return Row{name, iperf(lab, "10.71.0.2", 1, seconds)};
    Row row = measure(lab, name, da, db, "10.71.0.2", seconds);
    print_row(row, true);
    return row;
  };
  const Row tw =
      run_pair(fmt::format("tarnwick-node ({} workers)",
                           crypto_threads ? static_cast<std::size_t>(*crypto_threads)
                                          : tarnwick_core::dataplane::default_crypto_threads()),
               crypto_threads, "", true);
  run_pair("tarnwick-node, no workers", 0, "", true);

  // Single-stream throughput of a wireguard-go pair and of ours over the lab as it is now.
  int pairs = 0;
  const auto both_over = [&](const std::string& ipv6_prefix) {
    ++pairs;
    double go = 0;
    {
      const auto pair = tarnwick_bench::start_wireguard_go_pair(
          lab, fmt::format("twb{}p{}", ::getpid() % 10000, pairs),
          fmt::format("twb{}q{}", ::getpid() % 10000, pairs), ipv6_prefix);
      if (!wait_up(lab.a, "10.70.0.2")) std::fprintf(stderr, "wireguard-go pair did not come up\n");
      std::this_thread::sleep_for(1s);
      go = iperf(lab, "10.70.0.2", 1, seconds);
    }
    return std::pair{go, run_pair("", crypto_threads, ipv6_prefix, false).tcp1};
  };
  std::printf("\n%-24s %14s %14s\n", "path (tcp1 Gb/s)", "wireguard-go", "tarnwick-node");
  if (!tarnwick_bench::add_ipv6(lab, kIpv6Prefix)) std::fprintf(stderr, "no IPv6 on the lab\n");
  const auto [go6, tw6] = both_over(kIpv6Prefix);
  std::printf("%-24s %14.2f %14.2f\n", "IPv6 underlay", go6, tw6);
  if (sh(fmt::format("ip -n {} link set va mtu 1400 && ip -n {} link set vb mtu 1400", lab.a,
                     lab.b)) != 0)
    std::fprintf(stderr, "could not set the lab's MTU\n");
  const auto [go1400, tw1400] = both_over("");
  std::printf("%-24s %14.2f %14.2f\n", "IPv4, 1400-byte link", go1400, tw1400);

  const Beside beside = beside_narrow(node, seconds, threads, crypto_extra);
  print_beside(beside);

  std::printf("ratio tcp4/tcp1 tarnwick: %.2f\n", tw.tcp1 > 0 ? tw.tcp4 / tw.tcp1 : 0.0);
  std::printf("ratio tcp1 tarnwick/wireguard-go over an IPv6 underlay: %.2f\n",
              go6 > 0 ? tw6 / go6 : 0.0);
  std::printf("ratio tcp1 tarnwick/wireguard-go across a 1400-byte link: %.2f\n",
              go1400 > 0 ? tw1400 / go1400 : 0.0);
  print_beside_summary(beside);
  std::printf("ratio tcp1 tarnwick/wireguard-go: %.2f\n", wg.tcp1 > 0 ? tw.tcp1 / wg.tcp1 : 0.0);
  return 0;
}
