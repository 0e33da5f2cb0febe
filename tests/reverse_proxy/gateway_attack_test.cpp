// The gateway under a descriptor attack on loopback: 1,100 slow clients at the HTTP listener
// (a header byte every 2 s each) and 600 idle connections at a raw TCP relay, from addresses of
// their own, held by a flood process while a visitor from another address asks 20 times. The
// process runs with the usual soft open-file limit of 1024, as on a system that grants no
// more; the caps, not the limit, must keep it serving.
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "reverse_proxy/gateway_fixture.hpp"
#include "support/hosted_service.hpp"
#include "support/rounds.hpp"

#ifndef TARNWICK_CONN_FLOOD
#error "TARNWICK_CONN_FLOOD must name the connection flood tool"
#endif

namespace tarnwick_test {
namespace {

using tarnwick_core::HostedService;
using tarnwick_core::HostedServices;

std::size_t open_descriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

// The flood's addresses: `count` loopback addresses from 127.0.<net>.2 on.
std::vector<std::string> flood_argv(std::uint16_t port, int connections, const char* mode, int net,
                                    int count) {
  std::vector<std::string> argv{"/usr/bin/python3", TARNWICK_CONN_FLOOD, std::to_string(port),
                                std::to_string(connections), mode};
  for (int i = 0; i < count; ++i) argv.push_back(fmt::format("127.0.{}.{}", net, i + 2));
  return argv;
}

// How long a visitor may wait for its answer. The sanitizer build runs the gateway several
// times slower, and on a loaded machine the flood's first minute of reconnections then
// crowds the visitor's first requests; the gateway must still serve each one.
constexpr int kVisitSeconds = tarnwick_test::kSanitized ? 60 : 5;

// Restores the open-file limit the test lowered.
struct FileLimit {
  rlimit saved{};
  explicit FileLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved);
    rlimit lowered = saved;
    lowered.rlim_cur = std::min(soft, saved.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &lowered);
  }
  ~FileLimit() { ::setrlimit(RLIMIT_NOFILE, &saved); }
};

TEST(GatewayBounds, ADescriptorAttackLeavesRoomForAVisitor) {
  const FileLimit limit(1024);
  TempDir dir;
  const std::filesystem::path& folder = dir.path();
  const std::uint16_t upstream_port = free_port();
  Child upstream(
      {"/usr/bin/python3", TARNWICK_HTTP_UPSTREAM, "--port", std::to_string(upstream_port)},
      folder / "upstream.log");
  ASSERT_TRUE(eventually([&] { return tcp_listening(upstream_port); }));

  GatewayRun gateway;
  const std::uint16_t http_port = free_port(), relay_port = free_port();
  HostedService raw = hosted_service(2, "raw", "tcp", "127.0.0.1/32", upstream_port);
  raw.public_port = relay_port;
  HostedServices push;
  push.services = {hosted_service(1, "app", "http", "127.0.0.1/32", upstream_port), raw};
  push.gateway_secret = "attack-secret";
  push.http_port = http_port;
  push.l4_port = free_port();
  push.listen_address = "127.0.0.1";
  gateway.apply(push);
  ASSERT_TRUE(eventually([&] { return tcp_listening(http_port) && tcp_listening(relay_port); }));
  const std::size_t descriptors_before = open_descriptors();

  Child slow(flood_argv(http_port, 1100, "slow", 0, 11), folder / "slow.log");
  Child idle(flood_argv(relay_port, 600, "idle", 1, 6), folder / "idle.log");
  ASSERT_TRUE(wait_for_text(folder / "slow.log", "opened", 1, std::chrono::seconds(120)))
      << read_file(folder / "slow.log");
  ASSERT_TRUE(wait_for_text(folder / "idle.log", "opened", 1, std::chrono::seconds(120)))
      << read_file(folder / "idle.log");

  int served = 0;
  for (int i = 0; i < 20; ++i) {
    const std::string out = capture(fmt::format(
        "curl -s -o /dev/null -w '%{{http_code}}' --max-time {1} --resolve 'app:{0}:127.0.0.1' "
        "-H 'x-tarnwick-gateway: attack-secret' 'http://app:{0}/bench'",
        http_port, kVisitSeconds));
    served += out == "200";
  }
  // The relay still carries a new visitor's connection.
  const std::string relayed = capture(fmt::format(
      "printf 'GET /bench HTTP/1.0\\r\\n\\r\\n' | timeout 10 nc 127.0.0.1 {}", relay_port));
  const std::size_t descriptors = open_descriptors();
  const std::size_t lines = gateway.log.lines().size();
  std::printf("served during descriptor attack: %d of 20\n", served);
  std::printf("descriptors: %zu before the attack, %zu during it (limit 1024)\n",
              descriptors_before, descriptors);
  std::printf("gateway log lines: %zu\n%s\n", lines, gateway.log.all().c_str());

  EXPECT_EQ(served, 20);
  EXPECT_NE(relayed.find("hello from the resource"), std::string::npos) << relayed;
  EXPECT_LT(descriptors, 900u);
  EXPECT_LE(lines, 20u) << gateway.log.all();
  EXPECT_FALSE(gateway.log.has_prefix("[tarnwick] reverse proxy: accept error"));
  slow.stop();
  idle.stop();
}

}  // namespace
}  // namespace tarnwick_test
