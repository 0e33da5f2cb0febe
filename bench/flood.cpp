// Throughput under a flood of forged datagrams, ours against wireguard-go in one run. Three
// network namespaces: A and B carry iperf3 TCP through a tunnel pair; C sends datagrams with
// random spoofed sources (10.200.0.0/16, routed back into C and dropped there) at B's listen
// port: random bytes, handshake initiations and responses with a valid MAC1 for B's key, and
// data messages with random receiver indexes. For each implementation: throughput without and
// during the flood, the ping loss during the flood, the log bytes and the RSS growth of B.
// Last line: the ratio of the flood/baseline throughput shares, ours over wireguard-go's; a
// share under 0.01 counts as 0.01, and a line before it says so.
// Needs root, wireguard-go, wg, iperf3, ping and python3. Only namespace addresses are sent to.
//
//   bench_flood [FLOOD_SECONDS [DATAGRAMS_PER_SECOND]]   (default 20 s, 100,000 a second)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "netns_bench.hpp"
#include "support/netns_lab.hpp"

namespace {

using namespace std::chrono_literals;
using tarnwick_test::capture;
using tarnwick_test::Keys;
using tarnwick_test::new_keys;
using tarnwick_test::read_file;
using tarnwick_test::sh;
using Daemon = tarnwick_test::Child;
using tarnwick_bench::rss_mib;
using tarnwick_bench::wait_up;

constexpr int kFloodProcesses = 4;

std::uintmax_t file_size(const std::string& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  return ec ? 0 : size;
}

// The tunnel pair's namespaces a and b, and c, which floods b.
struct FloodLab : tarnwick_bench::Lab {
  tarnwick_test::NetnsLab extra;
  std::string c;
};

double iperf(const FloodLab& lab, const std::string& server_ip, int seconds) {
  return tarnwick_bench::iperf(lab, server_ip, 1, seconds);
}

// Percent of 20 pings (one every 0.25 s) that got no answer.
double ping_loss(const FloodLab& lab, const std::string& ip) {
  const std::string out =
      capture(fmt::format("ip netns exec {} ping -q -c 20 -i 0.25 -W 1 {} 2>&1", lab.a, ip));
  const auto at = out.find("% packet loss");
  if (at == std::string::npos) return 100;
  const auto start = out.rfind(' ', at - 1);
  return std::stod(out.substr(start + 1, at - start - 1));
}

struct Row {
  std::string name;
  double base = 0, flood = 0, loss = 0, rss = 0, sent_rate = 0;
  std::uintmax_t log_bytes = 0;
  double share() const { return base > 0 ? flood / base : 0; }
};

// The flood at B's listen port from C while iperf3 and ping run from A.
Row measure(const FloodLab& lab, const std::string& name, const Daemon& db,
            const std::string& b_log, const std::string& b_ip, int port, const std::string& b_pub,
            int seconds, int rate) {
  Row row{name};
  row.base = iperf(lab, b_ip, 5);
  const double rss0 = rss_mib(db);
  const auto log0 = file_size(b_log);
  std::vector<std::unique_ptr<Daemon>> floods;
  for (int i = 0; i < kFloodProcesses; ++i) {
    floods.push_back(std::make_unique<Daemon>(
        std::vector<std::string>{
            "ip", "netns", "exec", lab.c, "/usr/bin/python3", TARNWICK_WG_FORGE, "--to",
            fmt::format("192.168.71.1:{}", port), "--receiver-pub", b_pub, "--kinds",
            "junk,initiation,response,data", "--spoof-from", "10.200.0.0/16", "--rate",
            std::to_string(rate / kFloodProcesses), "--seconds", std::to_string(seconds)},
        fmt::format("{}/flood-{}-{}.log", lab.dir, name, i)));
  }
  const auto started = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(2s);
  row.loss = ping_loss(lab, b_ip);
  const int left = seconds - 2 - 5 - 2;
  row.flood = iperf(lab, b_ip, left > 3 ? left : 3);
  std::uint64_t sent = 0;
  for (int i = 0; i < kFloodProcesses; ++i) {
    floods[i]->wait();
    std::istringstream in(read_file(fmt::format("{}/flood-{}-{}.log", lab.dir, name, i)));
    std::string word;
    std::uint64_t n = 0;
    if (in >> word >> n) sent += n;
  }
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  row.sent_rate = static_cast<double>(sent) / elapsed;
  row.rss = rss_mib(db) - rss0;
  row.log_bytes = file_size(b_log) - log0;
  return row;
}

void print_row(const Row& r) {
  std::printf("%-14s %9.2f %9.2f %7.2f %8.1f %12ju %9.1f %10.0f\n", r.name.c_str(), r.base, r.flood,
              r.share(), r.loss, r.log_bytes, r.rss, r.sent_rate);
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 20;
  const int rate = argc > 2 ? std::atoi(argv[2]) : 100'000;
  const std::string node =
      (std::filesystem::path(argv[0]).parent_path() / "tarnwick-node").string();
  if (::geteuid() != 0) {
    std::fprintf(stderr, "bench_flood needs root for network namespaces\n");
    return 2;
  }
  FloodLab lab;
  if (!tarnwick_bench::make_lab(lab, "flood", "192.168.70")) return 1;
  lab.c = lab.extra.add();
  // A -- B on 192.168.70.0/24, C -- B on 192.168.71.0/24; B answers the spoofed sources
  // through C, which drops everything that arrives.
  if (lab.c.empty() ||
      !lab.extra.link(lab.c, "vc", "192.168.71.2/24", lab.b, "vd", "192.168.71.1/24") ||
      sh(fmt::format("ip -n {b} route add 10.200.0.0/16 via 192.168.71.2 && "
                     "ip netns exec {c} nft add table inet sink && "
                     "ip netns exec {c} nft add chain inet sink in '{{ type filter hook input "
                     "priority 0; policy drop; }}'",
                     fmt::arg("b", lab.b), fmt::arg("c", lab.c))) != 0)
    return 1;

  std::printf("%-14s %9s %9s %7s %8s %12s %9s %10s\n", "daemon", "base Gb/s", "flood", "share",
              "ping %", "log bytes+", "rss MiB+", "sent/s");
  Row wg;
  {
    const std::string wb = fmt::format("twf{}b", ::getpid() % 100000);
    const auto pair = tarnwick_bench::start_wireguard_go_pair(
        lab, fmt::format("twf{}a", ::getpid() % 100000), wb);
    if (!wait_up(lab.a, "10.70.0.2")) std::fprintf(stderr, "wireguard-go pair did not come up\n");
    wg = measure(lab, "wireguard-go", *pair.daemons[1], fmt::format("{}/wg-{}.log", lab.dir, wb),
                 "10.70.0.2", 51820, pair.b.pub, seconds, rate);
    print_row(wg);
  }

  Row tw;
  {
    const Keys ka = new_keys(), kb = new_keys();
    const auto config = [](const Keys& own, const std::string& ip, const Keys& peer,
                           const std::string& endpoint, const std::string& peer_ip) {
      return fmt::format(
          R"({{"private_key": "{}", "listen_port": 51821, "tunnel_ip": "{}", "tunnel_prefix": 24,)"
          R"( "mtu": 1420, "lan_subnets": [], "peers": [{{"public_key": "{}", "endpoint": "{}",)"
          R"( "tunnel_ip": "{}"}}]}})",
          own.priv, ip, peer.pub, endpoint, peer_ip);
    };
    std::ofstream(lab.dir + "/a.json")
        << config(ka, "10.71.0.1", kb, "192.168.70.2:51821", "10.71.0.2");
    std::ofstream(lab.dir + "/b.json")
        << config(kb, "10.71.0.2", ka, "192.168.70.1:51821", "10.71.0.1");
    Daemon da({"ip", "netns", "exec", lab.a, node, lab.dir + "/a.json"}, lab.dir + "/tw-a.log");
    Daemon db({"ip", "netns", "exec", lab.b, node, lab.dir + "/b.json"}, lab.dir + "/tw-b.log");
    std::this_thread::sleep_for(500ms);
    if (!wait_up(lab.a, "10.71.0.2"))
      std::fprintf(stderr, "tarnwick-node pair did not come up:\n%s\n",
                   read_file(lab.dir + "/tw-a.log").c_str());
    tw = measure(lab, "tarnwick-node", db, lab.dir + "/tw-b.log", "10.71.0.2", 51821, kb.pub,
                 seconds, rate);
    print_row(tw);
  }

  // Shares are printed to a hundredth, and one below that counts as 0.01: an implementation
  // that keeps nothing under the flood then gives a ratio that says so, as a lower bound,
  // where dividing by nothing gave none at all.
  constexpr double kShareFloor = 0.01;
  if (wg.base <= 0 || tw.base <= 0) {
    std::printf("no ratio: %s carried nothing even without the flood\n",
                wg.base <= 0 ? "wireguard-go" : "tarnwick-node");
    std::printf("ratio flood throughput tarnwick/wireguard-go: n/a\n");
    return 0;
  }
  if (wg.share() < kShareFloor) {
    std::printf(
        "wireguard-go kept %.4f of its throughput under the flood, counted as the floor %.2f: "
        "the ratio is a lower bound\n",
        wg.share(), kShareFloor);
  }
  std::printf("ratio flood throughput tarnwick/wireguard-go: %.2f\n",
              tw.share() / std::max(wg.share(), kShareFloor));
  return 0;
}
