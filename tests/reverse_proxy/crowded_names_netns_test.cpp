// Crowds at names that never lead anywhere, against the whole gateway in a network namespace
// at a hard limit of 1,024 open files: a name with fifty addresses whose packets are dropped,
// a name with twenty whose last one alone answers, a thousand names that never resolve. Each
// visitor of them is a stranger who can make the gateway hold descriptors; none of it may run
// the process out of them, keep a live name from being served, or leave a visitor without an
// answer. The visitors are another process, so that their sockets are not counted here.
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "resolver/resolver.hpp"
#include "reverse_proxy/netns_gateway.hpp"
#include "reverse_proxy/state.hpp"
#include "runtime/io_thread.hpp"
#include "support/delayed_path.hpp"
#include "support/hosted_service.hpp"
#include "support/netns.hpp"
#include "support/ns_io.hpp"
#include "support/recording.hpp"

namespace tarnwick_core::reverse_proxy::crowded_names {
namespace {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;
namespace gateway_lab = tarnwick_test::gateway_lab;
using namespace std::chrono_literals;

constexpr std::uint16_t kHttpPort = 8080;
constexpr std::uint16_t kResourcePort = 8081;
constexpr const char* kSecret = "lab-secret";
constexpr int kDeadNames = 1000;
// The live address of the twenty-address name; the others, and all fifty of the other name,
// drop every packet.
constexpr const char* kLiveAddress = "10.77.0.120";

// The name server's records: hole50 has fifty dropped addresses, last20 nineteen and then the
// live one.
std::string records() {
  std::string lines;
  for (int i = 1; i <= 50; ++i) lines += fmt::format("10.77.0.{} hole50.internal\n", i);
  for (int i = 101; i <= 119; ++i) lines += fmt::format("10.77.0.{} last20.internal\n", i);
  lines += fmt::format("{} last20.internal\n", kLiveAddress);
  return lines;
}

// What this process holds; the whole limit when not even the listing can be opened.
std::size_t open_descriptors() {
  std::error_code ec;
  std::filesystem::directory_iterator listing("/proc/self/fd", ec);
  if (ec) return 1024;
  std::size_t n = 0;
  for (auto it = listing; it != std::filesystem::directory_iterator(); it.increment(ec)) ++n;
  return n;
}

// The namespace with its name server and its dropping device, the resource, the gateway with
// its services, and the visitors' process, at a hard limit of 1,024 open files from the
// visitors' start on (they raise their own).
class CrowdLab {
 public:
  CrowdLab() : path(records()) {
    if (!path.failure().empty()) return;
    const std::string ns = path.ns();
    // Every address of the names is routed out of loopback from one source address, so that
    // none is preferred to another in the order of addresses. Packets to the live one are
    // turned to the resource on 127.0.0.1; every other one is dropped on its way out, and a
    // connect to it waits for an answer that never comes.
    const std::string setup = tarnwick_test::capture(
        fmt::format("ip -n {0} addr add 10.88.0.1/32 dev lo && "
                    "ip -n {0} route add 10.77.0.0/24 dev lo src 10.88.0.1 && "
                    "ip netns exec {0} nft 'add table ip crowd; "
                    "add chain ip crowd turn {{ type nat hook output priority -100; }}; "
                    "add rule ip crowd turn ip daddr {1} tcp dport {2} dnat to 127.0.0.1; "
                    "add chain ip crowd out {{ type filter hook output priority 0; }}; "
                    "add rule ip crowd out ip daddr 10.77.0.0/24 drop' && echo ok",
                    ns, kLiveAddress, kResourcePort));
    if (setup != "ok\n") return;
    std::ofstream(hosts()) << "127.0.0.1 localhost\n127.0.0.1 good.internal\n";
    io.emplace(ns, path.resolv_conf(), hosts());
    if (!io->entered()) return;
    loops = io->run(gateway_lab::make_loops());
    resource = io->run(gateway_lab::start_resource({ip::address_v4::loopback(), kResourcePort}));
    GatewayEnv env;
    env.loops = loops.get();
    env.log = [this](std::string_view line) { log.add(line); };
    // Long enough for the twentieth address's turn (19 x 250 ms) with time to spare.
    env.connect_timeout = 6s;
    gateway = std::make_shared<GatewayState>(std::move(env));
    HostedServices push;
    push.gateway_secret = kSecret;
    push.http_port = kHttpPort;
    push.listen_address = "127.0.0.1";
    HostedService service =
        tarnwick_test::hosted_service(1, "good", "http", "good.internal", kResourcePort);
    push.services.push_back(service);
    for (const char* name : {"hole50", "last20"}) {
      ++service.id;
      service.slug = name;
      service.resource_address = fmt::format("{}.internal", name);
      push.services.push_back(service);
    }
    for (int i = 0; i < kDeadNames; ++i) {
      service.id = 100 + i;
      service.slug = fmt::format("dead{}", i);
      service.resource_address = fmt::format("never-{}.internal", i);
      push.services.push_back(service);
    }
    io->run(apply_hosted_services(gateway, push));
    if (tarnwick_test::capture(fmt::format(
            "for i in $(seq 100); do ss -N {} -Hltn '( sport = :{} )' | wc -l | grep -qx 1 && "
            "echo up && exit; sleep 0.05; done",
            ns, kHttpPort)) != "up\n") {
      return;
    }
    visitors.emplace(
        std::vector<std::string>{"/usr/sbin/ip", "netns", "exec", ns, "/usr/bin/python3",
                                 TARNWICK_CROWD_VISITORS, std::to_string(kHttpPort), kSecret},
        visitors_out(), true);
    up = tarnwick_test::wait_for_text(visitors_out(), "ready", 1, 30s);
    limit.emplace(1024);
  }
  ~CrowdLab() {
    limit.reset();
    if (visitors) visitors->stop();
    if (gateway) io->run(stop_gateway(gateway));
    if (resource) asio::post(io->io(), [resource = std::move(resource)] { resource->close(); });
    if (loops) loops->stop();
    io.reset();
  }
  std::filesystem::path hosts() const { return path.dir() / "hosts-crowd"; }
  std::filesystem::path visitors_out() const { return path.dir() / "visitors.out"; }

  // Sends a round of visitors (see tools/crowd_visitors.py) and, while they are under way, after
  // `pause`, visits the live name 20 times: how many of those were served.
  int live_served_during(const std::string& round, std::chrono::milliseconds pause) {
    visitors->send(round);
    std::this_thread::sleep_for(pause);
    return io->run(gateway_lab::served_20_times(kHttpPort, "good", kSecret));
  }
  // How the round's visits ended, once they all have: "<slug> <how>" to a count.
  std::map<std::string, int> round_ends() {
    ++rounds;
    if (!tarnwick_test::wait_for_text(visitors_out(), "ended", rounds, 60s)) return {};
    std::this_thread::sleep_for(200ms);  // the counts after the line
    std::ifstream in(visitors_out());
    std::map<std::string, int> ends;
    int seen = 0;
    for (std::string line; std::getline(in, line);) {
      if (line == "ended") {
        ++seen;
        continue;
      }
      std::istringstream words(line);
      std::string slug, how;
      int count = 0;
      if (seen == rounds && words >> slug >> how >> count) ends[slug + " " + how] = count;
    }
    return ends;
  }
  int log_lines_with(std::string_view text) const {
    int n = 0;
    for (const std::string& line : log.lines()) n += line.find(text) != std::string::npos;
    return n;
  }

  tarnwick_test::DelayedPath path;
  std::optional<tarnwick_test::NsIo> io;
  std::unique_ptr<runtime::IoLoops> loops;
  std::shared_ptr<ip::tcp::acceptor> resource;
  std::shared_ptr<GatewayState> gateway;
  tarnwick_test::LogLines log;
  std::optional<tarnwick_test::Child> visitors;
  std::optional<gateway_lab::HardFileLimit> limit;
  int rounds = 0;
  bool up = false;
};

// One lab for both crowds (each test runs as a process of its own, with its own resolver).
// First, 64 visitors at a time of a name with fifty dropped addresses and 64 of a name whose
// twentieth address alone answers: each race holds a few sockets, not one per address, so the
// gateway never runs out of descriptors (accept never fails), the twentieth address is reached
// for every one of its visitors, and a live name is served all along. Then 1,000 visitors at
// once, each of a name of its own that never resolves: more than the budget can hold while
// they wait, so the ones that have waited longest are answered to make room; every visitor
// gets an HTTP answer, none a reset or a silent close, and a live name is served all along.
TEST(CrowdedNames, AtAHardLimitOf1024ManyAddressesAndAThousandDeadNamesKeepLiveNamesServed) {
  TARNWICK_REQUIRE_NETNS();
  CrowdLab lab;
  ASSERT_TRUE(lab.up) << lab.path.failure();
  // The twenty addresses come in the name server's order, the live one last.
  auto looked_up = lab.io->run(resolver::look_up("last20.internal", 5s));
  ASSERT_TRUE(looked_up.ok()) << looked_up.error;
  ASSERT_EQ(looked_up.addresses.size(), 20u);
  ASSERT_EQ(looked_up.addresses.back().to_string(), kLiveAddress);
  {
    SCOPED_TRACE("many addresses");
    const std::size_t before = open_descriptors();
    std::atomic<bool> sampling{true};
    std::atomic<std::size_t> peak{before};
    std::thread sampler([&] {
      while (sampling) {
        peak = std::max(peak.load(), open_descriptors());
        std::this_thread::sleep_for(20ms);
      }
    });
    const int live = lab.live_served_during("hole50*64 last20*64", 1000ms);
    auto ends = lab.round_ends();
    sampling = false;
    sampler.join();
    EXPECT_EQ(live, 20);
    EXPECT_EQ(ends["last20 200"], 64) << testing::PrintToString(ends);
    EXPECT_EQ(ends["hole50 502"], 64) << testing::PrintToString(ends);
    // The visitor's socket and at most two attempts each, and the process's own work besides.
    EXPECT_LE(peak.load() - before, 128u * 3 + 64) << "peak " << peak.load();
    // A failure's line lists a few addresses, not fifty.
    for (const std::string& line : lab.log.lines()) EXPECT_LE(line.size(), 400u) << line;
  }
  {
    SCOPED_TRACE("a thousand dead names");
    const int live = lab.live_served_during(fmt::format("deadx*{}", kDeadNames), 500ms);
    auto ends = lab.round_ends();
    EXPECT_EQ(live, 20);
    int answered = 0;
    for (const auto& [end, count] : ends) {
      if (end.starts_with("dead 5")) answered += count;
    }
    EXPECT_EQ(answered, kDeadNames) << testing::PrintToString(ends);
  }
  EXPECT_EQ(lab.log_lines_with("accept error"), 0) << lab.log.all();
  EXPECT_EQ(lab.log_lines_with("Too many open files"), 0) << lab.log.all();
}

}  // namespace
}  // namespace tarnwick_core::reverse_proxy::crowded_names
