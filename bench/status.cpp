// The tunnel status command with 1,000 peers while traffic flows. One tunnel runs in this
// process inside namespace a, served to the command over a socket pair by the tunnel
// helper's own service (as the desktop program asks its helper), with 999 listed peers that
// never answer and one real one, a tarnwick-node in namespace b; iperf3 carries TCP between
// them. First the time per wg_tunnel_status call (median and p99) while iperf3 runs, then the
// throughput with the page's poll (one call every 1.5 s) against without, in alternating runs.
// Last line: the throughput ratio polled/unpolled. Needs root, iperf3 and ping.
//
//   bench_status [SECONDS] [ROUNDS]   (per iperf3 run, default 6; alternating pairs, default 3)
#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include "bridge/command.hpp"
#include "crypto/random.hpp"
#include "crypto/x25519.hpp"
#include "dataplane/peer_state.hpp"
#include "netns_bench.hpp"
#include "runtime/blocking_roles.hpp"
#include "support/netns_lab.hpp"
#include "tunnel/start.hpp"
#include "tunnel/teardown.hpp"
#include "tunnel_commands/tunnel_commands.hpp"
#include "tunnel_link/helper_link.hpp"
#include "tunnel_link/helper_service.hpp"
#include "util/base64.hpp"

namespace {

namespace asio = boost::asio;
namespace tc = tarnwick_core;
using namespace std::chrono_literals;
using tarnwick_bench::Lab;
using tarnwick_test::sh;

constexpr int kPeers = 1000;
constexpr auto kPollEvery = 1500ms;

class NoShell final : public tarnwick_app::ShellServices {
 public:
  tc::Result<void> open_url(std::string_view) override { return {}; }
  void notify(std::string_view, std::string_view) override {}
};

// The process's runtime for namespace a: worker threads and blocking pools that all live
// there, so the tunnel's sockets, device and commands are a's.
class NsRuntime {
 public:
  NsRuntime(const std::string& ns, int threads) {
    std::promise<void> pool_ready;
    for (int i = 0; i < threads; ++i) {
      workers_.emplace_back([this, ns, i, &pool_ready] {
        const int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) std::abort();
        ::close(fd);
        if (i == 0) {
          pools_.emplace();
          pool_ready.set_value();
        }
        io_.run();
      });
    }
    pool_ready.get_future().wait();
  }
  ~NsRuntime() {
    work_.reset();
    io_.stop();
    for (auto& t : workers_) t.join();
    pools_.reset();
  }
  asio::io_context& io() { return io_; }
  tc::runtime::BlockingRoles& roles() { return *pools_; }

 private:
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{
      asio::make_work_guard(io_)};
  std::optional<tc::runtime::BlockingRoles> pools_;
  std::vector<std::thread> workers_;
};

asio::awaitable<std::string> answer_text(asio::awaitable<tarnwick_app::CommandResult> body) {
  auto result = co_await std::move(body);
  co_return result ? *result : "error: " + result.error();
}

tc::crypto::X25519Key random_key() {
  tc::crypto::X25519Key key{};
  tc::crypto::random_bytes(key);
  return key;
}

// The listed peers: b, then 999 that never answer (their endpoints are closed ports of b's
// own address, inside the benchmark's namespaces).
asio::awaitable<void> list_peers(tc::AppState& state, const tc::crypto::X25519Key& own,
                                 const std::string& b_public) {
  auto guard = co_await state.tunnel_lock.lock();
  tc::dataplane::PeerTable& table = *state.tunnel->table;
  for (int i = 0; i < kPeers; ++i) {
    tc::dataplane::PeerSetup setup;
    const bool real = i == 0;
    setup.key = real ? *tc::dataplane::peer_key_from_text(b_public)
                     : tc::dataplane::PeerKey{tc::crypto::x25519_public_key(random_key())};
    setup.device_name = real ? "b" : fmt::format("device-{}", i);
    setup.tunnel_ip = asio::ip::make_address(
        real ? "10.72.0.2" : fmt::format("10.72.{}.{}", 1 + i / 250, i % 250 + 2));
    setup.candidate_endpoints = {{asio::ip::make_address("192.168.71.2"),
                                  static_cast<std::uint16_t>(real ? 51821 : 20000 + i)}};
    setup.routed_prefixes = {*tc::IpNetwork::make(setup.tunnel_ip, 32)};
    setup.session_index = static_cast<std::uint32_t>(i + 1) << 8;
    auto peer = tc::dataplane::make_peer_state(own, setup, tc::runtime::system_clock().now());
    co_await tc::dataplane::insert_peer(table, setup.key, std::move(peer));
  }
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values.at(at);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each row as it is measured
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 6;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const std::string node =
      (std::filesystem::path(argv[0]).parent_path() / "tarnwick-node").string();
  if (::geteuid() != 0) {
    std::fprintf(stderr, "bench_status needs root for network namespaces\n");
    return 2;
  }
  Lab lab;
  if (!tarnwick_bench::make_lab(lab, "st", "192.168.71")) return 1;

  // b: a tarnwick-node with a as its one peer.
  const tc::crypto::X25519Key own = random_key();
  const std::string a_public = tc::base64_encode(tc::crypto::x25519_public_key(own));
  const tarnwick_test::Keys kb = tarnwick_test::new_keys();
  std::ofstream(lab.dir + "/b.json") << fmt::format(
      R"({{"private_key": "{}", "listen_port": 51821, "tunnel_ip": "10.72.0.2", "tunnel_prefix": 16,)"
      R"( "mtu": 1420, "lan_subnets": [], "peers": [{{"public_key": "{}",)"
      R"( "endpoint": "192.168.71.1:51821", "tunnel_ip": "10.72.0.1"}}]}})",
      kb.priv, a_public);
  tarnwick_test::Child b({"ip", "netns", "exec", lab.b, node, lab.dir + "/b.json"},
                         lab.dir + "/b.log");

  // a: the whole tunnel in this process, its control connection pointed at a closed port.
  NsRuntime rt(lab.a, 3);
  tc::AppState state;
  NoShell shell;
  tc::TunnelConfig config;
  config.private_key_b64 = tc::base64_encode(own);
  config.listen_port = 51821;
  config.tunnel_address = "10.72.0.1";
  config.tunnel_prefix = 16;
  config.server_url = "https://192.168.71.2:9";
  config.device_id = "a";
  config.device_token = "tok-a";
  tc::AppSettings settings;
  settings.ipv6_peer_paths = false;
  tc::tunnel::TunnelEnv env;
  env.pools = &rt.roles();
  env.log = [](std::string_view) {};
  env.resolver_dir = lab.dir + "/resolver";
  auto started = asio::co_spawn(rt.io(), tc::tunnel::start_tunnel(state, config, settings, env),
                                asio::use_future)
                     .get();
  if (!started) {
    std::fprintf(stderr, "tunnel start failed: %s\n", started.error().c_str());
    return 1;
  }
  asio::co_spawn(rt.io(), list_peers(state, own, kb.pub), asio::use_future).get();
  if (sh(fmt::format("ip netns exec {} ping -q -c 1 -w 10 10.72.0.2 >/dev/null 2>&1", lab.a)) != 0)
    std::fprintf(stderr, "the tunnel to b did not come up\n");

  // The command asks the helper's service over a socket pair; the service serves `state`.
  tc::tunnel_link::ServiceEnv service_env;
  service_env.tunnel = env;
  std::future<void> served;
  tc::tunnel_link::HelperLink link(
      rt.io().get_executor(), [&]() -> tc::Result<tc::tunnel_link::HelperChild> {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
          return tc::fail("socketpair failed");
        served = asio::co_spawn(rt.io(), tc::tunnel_link::serve(pair[1], state, service_env),
                                asio::use_future);
        return tc::tunnel_link::HelperChild{pair[0]};
      });
  if (!link.ensure_started()) return 1;
  tarnwick_app::CommandContext ctx{link, rt.roles(), lab.dir + "/config", shell};
  const tarnwick_app::CommandTable table = tarnwick_app::tunnel_commands();
  const tarnwick_app::CommandHandler* status = nullptr;
  for (const auto& e : table)
    if (e.name == "wg_tunnel_status") status = &e.handler;
  const auto call_status = [&] {
    return asio::co_spawn(rt.io(), answer_text((*status)(ctx, "{}")), asio::use_future).get();
  };
  const std::string first = call_status();
  const auto parsed = boost::json::parse(first);
  std::printf("peers reported: %zu, status size: %zu bytes\n", parsed.at("peers").as_array().size(),
              first.size());

  // Time per call while traffic flows.
  std::vector<double> call_ms;
  {
    auto traffic = std::async(std::launch::async,
                              [&] { return tarnwick_bench::iperf(lab, "10.72.0.2", 1, seconds); });
    std::this_thread::sleep_for(500ms);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds - 1);
    while (std::chrono::steady_clock::now() < until) {
      const auto t0 = std::chrono::steady_clock::now();
      (void)call_status();
      call_ms.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      std::this_thread::sleep_for(20ms);
    }
    traffic.get();
  }
  std::printf("%-28s %10s %10s %10s\n", "wg_tunnel_status", "calls", "median ms", "p99 ms");
  std::printf("%-28s %10zu %10.3f %10.3f\n", "1000 peers, traffic flowing", call_ms.size(),
              percentile(call_ms, 0.5), percentile(call_ms, 0.99));

  // Throughput with and without the page's poll, alternating.
  std::printf("%-28s %12s %12s\n", "run", "unpolled Gb/s", "polled Gb/s");
  double unpolled_sum = 0, polled_sum = 0;
  for (int round = 1; round <= rounds; ++round) {
    const double unpolled = tarnwick_bench::iperf(lab, "10.72.0.2", 1, seconds);
    std::atomic<bool> polling{true};
    std::thread poller([&] {
      while (polling) {
        (void)call_status();
        const auto next = std::chrono::steady_clock::now() + kPollEvery;
        while (polling && std::chrono::steady_clock::now() < next)
          std::this_thread::sleep_for(10ms);
      }
    });
    const double polled = tarnwick_bench::iperf(lab, "10.72.0.2", 1, seconds);
    polling = false;
    poller.join();
    std::printf("%-28s %12.2f %12.2f\n", fmt::format("round {}", round).c_str(), unpolled, polled);
    unpolled_sum += unpolled;
    polled_sum += polled;
  }

  asio::co_spawn(
      rt.io(), [&]() -> asio::awaitable<void> { (void)co_await link.stop(); }, asio::use_future)
      .get();
  link.close();
  served.get();
  std::printf("ratio throughput polled/unpolled: %.3f\n",
              unpolled_sum > 0 ? polled_sum / unpolled_sum : 0.0);
  return 0;
}
