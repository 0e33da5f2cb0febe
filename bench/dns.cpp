// The mesh resolver against Debian's dnsmasq on loopback, side by side in one run: dnsperf
// asks each for 100 device names under ".mesh" (dnsmasq serves them from a hosts file) and
// for 100 names neither serves (REFUSED by both), then for 100 names of a domain both forward
// to a third server (a dnsmasq that serves them from a hosts file; the forwarding dnsmasq runs
// without its cache, as ours has none). Prints the queries per second of each and their ratio
// per workload, then the forwarding ratio on a line of its own; the last line is the
// geometric mean of the mesh and refused ratios.
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "dns_resolver/mesh_dns.hpp"
#include "runtime/task.hpp"
#include "support/netns_lab.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace tarnwick_core;
using tarnwick_test::sh;

constexpr int kDevices = 100;
constexpr int kSeconds = 5;

std::uint16_t free_udp_port() {
  asio::io_context ioc;
  asio::ip::udp::socket probe(ioc, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  return probe.local_endpoint().port();
}

// dnsperf's "Queries per second" for one server and query file; none when it failed.
std::optional<double> dnsperf_qps(const fs::path& dir, std::uint16_t port,
                                  const fs::path& queries) {
  const fs::path out = dir / "dnsperf.out";
  sh(fmt::format("dnsperf -s 127.0.0.1 -p {} -d {} -l {} -c 1 -q 200 > {} 2>&1", port,
                 queries.string(), kSeconds, out.string()));
  const std::string text = tarnwick_test::read_file(out);
  const auto at = text.find("Queries per second:");
  if (at == std::string::npos) {
    std::fprintf(stderr, "dnsperf failed:\n%s\n", text.c_str());
    return std::nullopt;
  }
  return std::stod(text.substr(at + 19));
}

}  // namespace

int main() {
  if (sh("command -v dnsperf >/dev/null && test -x /usr/sbin/dnsmasq") != 0) {
    std::fprintf(stderr, "needs dnsperf and dnsmasq (scripts/install-deps.sh)\n");
    return 1;
  }
  const fs::path dir = fs::temp_directory_path() / fmt::format("tarnwick-bench-dns.{}", ::getpid());
  fs::create_directories(dir);

  auto names = std::make_shared<dataplane::RwCell<dns_resolver::MeshNames>>();
  auto dns = std::make_shared<dataplane::RwCell<DnsState>>();
  {
    std::ofstream hosts(dir / "hosts");
    std::ofstream mesh(dir / "mesh.queries");
    std::ofstream refused(dir / "refused.queries");
    std::ofstream forwarded(dir / "forwarded.queries");
    std::ofstream far_hosts(dir / "far-hosts");
    for (int i = 1; i <= kDevices; ++i) {
      const auto address = asio::ip::address_v4(0x64400000u + static_cast<unsigned>(i));
      names->value.emplace(fmt::format("device{}", i), address);
      hosts << address.to_string() << " device" << i << ".mesh\n";
      mesh << "device" << i << ".mesh A\n";
      refused << "www.example" << i << ".org A\n";
      forwarded << "host" << i << ".fwd.example A\n";
      far_hosts << "192.0.2." << i << " host" << i << ".fwd.example\n";
    }
  }

  // The server both forward to.
  const std::uint16_t far = free_udp_port();
  tarnwick_test::Child upstream(
      {"/usr/sbin/dnsmasq", "--keep-in-foreground", "--no-resolv", "--no-hosts",
       "--conf-file=/dev/null", "--bind-interfaces", "--listen-address=127.0.0.1",
       fmt::format("--port={}", far), fmt::format("--addn-hosts={}", (dir / "far-hosts").string()),
       "--user=root", "--pid-file=", "--log-facility=-"},
      dir / "upstream.log");
  dns->value.nameservers.push_back({{"fwd.example"}, {asio::ip::address_v4::loopback()}});

  // Ours, on two threads as the tunnel's runtime has them.
  asio::io_context ioc;
  auto work = asio::make_work_guard(ioc);
  dns_resolver::MeshDnsInputs in;
  in.address = asio::ip::address_v4::loopback();
  in.port = free_udp_port();
  in.names = names;
  in.dns = dns;
  in.log = [](std::string_view) {};
  in.upstream_port = far;
  const std::uint16_t ours = in.port;
  runtime::Task resolver = runtime::Task::spawn(ioc.get_executor(), dns_resolver::run_mesh_dns(in));
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&ioc] { ioc.run(); });

  // dnsmasq: the same names from a hosts file, no upstream, so other names are refused.
  const std::uint16_t theirs = free_udp_port();
  tarnwick_test::Child dnsmasq(
      {"/usr/sbin/dnsmasq", "--keep-in-foreground", "--no-resolv", "--no-hosts",
       "--conf-file=/dev/null", "--bind-interfaces", "--listen-address=127.0.0.1",
       fmt::format("--port={}", theirs), fmt::format("--addn-hosts={}", (dir / "hosts").string()),
       fmt::format("--server=/fwd.example/127.0.0.1#{}", far), "--cache-size=0", "--user=root",
       "--pid-file=", "--log-facility=-"},
      dir / "dnsmasq.log");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  std::printf("%-14s %14s %14s %8s\n", "workload", "tarnwick q/s", "dnsmasq q/s", "ratio");
  double log_sum = 0;
  int rows = 0;
  bool failed = false;
  std::optional<double> forwarded_ratio;
  for (const char* workload : {"mesh", "refused", "forwarded"}) {
    const fs::path queries = dir / fmt::format("{}.queries", workload);
    const auto a = dnsperf_qps(dir, ours, queries);
    const auto b = dnsperf_qps(dir, theirs, queries);
    if (!a || !b || *b <= 0) {
      failed = true;
      continue;
    }
    const double ratio = *a / *b;
    std::printf("%-14s %14.0f %14.0f %8.2f\n", workload, *a, *b, ratio);
    if (std::string_view(workload) == "forwarded") {
      forwarded_ratio = ratio;
      continue;
    }
    log_sum += std::log(ratio);
    ++rows;
  }

  resolver.abort();
  work.reset();
  ioc.stop();
  for (auto& t : threads) t.join();
  dnsmasq.stop();
  upstream.stop();
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  if (failed || rows == 0 || !forwarded_ratio) return 1;
  std::printf("ratio forwarded qps tarnwick/dnsmasq: %.2f\n", *forwarded_ratio);
  std::printf("ratio qps tarnwick/dnsmasq: %.2f\n", std::exp(log_sum / rows));
  return 0;
}
