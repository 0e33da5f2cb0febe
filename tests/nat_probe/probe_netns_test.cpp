// The start-up probe from a client namespace through a router namespace that masquerades
// onto the server's network: the server sees, and reports, the router's address. And the
// probe server's name asked of a name server that is slow, or never answers.
#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "nat_probe/probe_harness.hpp"
#include "nat_probe/probe_message.hpp"
#include "nat_probe/resolve.hpp"
#include "nat_probe/startup_probe.hpp"
#include "support/coro.hpp"
#include "support/delayed_path.hpp"
#include "support/netns.hpp"
#include "support/ns_io.hpp"

namespace tarnwick_core::nat_probe {
namespace {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;

int sh(const std::string& command) {
  return std::system(command.c_str());
}

// client (10.61.1.2) -- router (10.61.1.1 | 10.61.2.1, masquerade) -- server (10.61.2.2)
class NatTopology : public ::testing::Test {
 protected:
  void SetUp() override {
    TARNWICK_REQUIRE_NETNS();
    const auto id = fmt::format("{}-{}", ::getpid(), counter_++);
    client_ = "tw-np-c-" + id;
    router_ = "tw-np-r-" + id;
    server_ = "tw-np-s-" + id;
    for (const auto* ns : {&client_, &router_, &server_}) {
      ASSERT_EQ(sh("ip netns add " + *ns), 0);
      made_.push_back(*ns);
      ASSERT_EQ(sh(fmt::format("ip -n {} link set lo up", *ns)), 0);
    }
    // Links are made inside the router's namespace, so their names never meet the host's.
    ASSERT_EQ(
        sh(fmt::format("ip -n {} link add c0 type veth peer name r0 netns {}", client_, router_)),
        0);
    ASSERT_EQ(
        sh(fmt::format("ip -n {} link add s0 type veth peer name r1 netns {}", server_, router_)),
        0);
    ASSERT_EQ(sh(fmt::format("ip -n {0} addr add 10.61.1.2/24 dev c0 && ip -n {0} link set c0 up"
                             " && ip -n {0} route add default via 10.61.1.1",
                             client_)),
              0);
    ASSERT_EQ(sh(fmt::format("ip -n {0} addr add 10.61.1.1/24 dev r0 && ip -n {0} link set r0 up"
                             " && ip -n {0} addr add 10.61.2.1/24 dev r1 && ip -n {0} link set "
                             "r1 up && ip netns exec {0} sysctl -qw net.ipv4.ip_forward=1",
                             router_)),
              0);
    // The server knows no way back to the client's network: only the masquerade gets answers
    // home.
    ASSERT_EQ(sh(fmt::format("ip -n {0} addr add 10.61.2.2/24 dev s0 && ip -n {0} link set s0 up",
                             server_)),
              0);
    ASSERT_EQ(sh(fmt::format("printf '%s\\n' 'table ip nat {{' 'chain postrouting {{' "
                             "'type nat hook postrouting priority srcnat;' "
                             "'oifname \"r1\" masquerade' '}}' '}}' | ip netns exec {} "
                             "/usr/sbin/nft -f -",
                             router_)),
              0);
  }

  void TearDown() override {
    for (const auto& ns : made_) (void)sh("ip netns del " + ns);
  }

  // A UDP socket made inside `ns` (sockets stay in the namespace they were made in).
  static int socket_in(const std::string& ns) {
    int fd = -1;
    std::thread([&] {
      const int nsfd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
      if (nsfd < 0) return;
      if (::setns(nsfd, CLONE_NEWNET) == 0) fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      ::close(nsfd);
    }).join();
    return fd;
  }

  static inline int counter_ = 0;
  std::string client_, router_, server_;
  std::vector<std::string> made_;
};

TEST_F(NatTopology, StartupProbeReportsTheRoutersAddress) {
  tarnwick_test::ProbeResponder responder({"--address", "10.61.2.2"},
                                          {"ip", "netns", "exec", server_});
  ASSERT_TRUE(responder.ready());

  tarnwick_test::IoThread io;
  ip::udp::socket socket(io.ioc());
  const int fd = socket_in(client_);
  ASSERT_GE(fd, 0);
  socket.assign(ip::udp::v4(), fd);
  socket.bind(ip::udp::endpoint(ip::udp::v4(), 0));

  tarnwick_test::Lines lines;
  runtime::SystemClock clock;
  const std::optional<ProbeTarget> target = ProbeTarget{"10.61.2.2", responder.endpoint().port()};
  std::optional<ip::udp::endpoint> result;
  const tarnwick_test::StopOnExit stop{io};  // before anything above goes away
  io.start(tarnwick_test::keep([&]() -> asio::awaitable<void> {
    result = co_await startup_nat_probe(socket, target, lines.env(clock));
  }));
  ASSERT_TRUE(io.wait());
  ASSERT_TRUE(result) << ::testing::PrintToString(lines.all());
  EXPECT_EQ(result->address(), ip::make_address("10.61.2.1"));
  EXPECT_NE(result->port(), 0);
  EXPECT_EQ(lines.all().back(), "[tarnwick] NAT probe succeeded (attempt 1): public endpoint = " +
                                    socket_address_text(*result));
}

TEST_F(NatTopology, ThirdAttemptThroughTheRouter) {
  tarnwick_test::ProbeResponder responder({"--address", "10.61.2.2", "--drop", "2"},
                                          {"ip", "netns", "exec", server_});
  ASSERT_TRUE(responder.ready());

  tarnwick_test::IoThread io;
  ip::udp::socket socket(io.ioc());
  const int fd = socket_in(client_);
  ASSERT_GE(fd, 0);
  socket.assign(ip::udp::v4(), fd);
  socket.bind(ip::udp::endpoint(ip::udp::v4(), 0));

  tarnwick_test::Lines lines;
  runtime::ManualClock clock;
  const std::optional<ProbeTarget> target = ProbeTarget{"10.61.2.2", responder.endpoint().port()};
  std::optional<ip::udp::endpoint> result;
  const tarnwick_test::StopOnExit stop{io};  // before anything above goes away
  io.start(tarnwick_test::keep([&]() -> asio::awaitable<void> {
    result = co_await startup_nat_probe(socket, target, lines.env(clock));
  }));
  for (std::size_t i = 0; i < 2; ++i) {
    ASSERT_TRUE(tarnwick_test::wait_for_sleeper(clock));
    clock.advance(kAttemptWaits[i]);
  }
  ASSERT_TRUE(io.wait());
  ASSERT_TRUE(result);
  EXPECT_EQ(result->address(), ip::make_address("10.61.2.1"));
  EXPECT_EQ(lines.all().back(), "[tarnwick] NAT probe succeeded (attempt 3): public endpoint = " +
                                    socket_address_text(*result));
}

// A name that resolves slowly is waited for; one whose name server never answers ends the
// probe at the lookup's limit as shipped (the system's resolver would go on for minutes in
// this namespace), with the reason in its line, and the tunnel's start goes on without a
// public endpoint.
TEST(ProbeLookup, TheServersNameIsLookedUpWithinItsLimit) {
  TARNWICK_REQUIRE_NETNS();
  tarnwick_test::DelayedPath path;
  ASSERT_EQ(path.failure(), "");
  tarnwick_test::ProbeResponder responder({"--address", "127.0.0.1"},
                                          {"ip", "netns", "exec", path.ns()});
  ASSERT_TRUE(responder.ready());
  tarnwick_test::NsIo io(path.ns(), path.resolv_conf());
  ASSERT_TRUE(io.entered());
  tarnwick_test::Lines lines;
  runtime::SystemClock clock;
  const ProbeEnv env = lines.env(clock);
  const std::uint16_t port = responder.endpoint().port();

  auto probe = [&](std::string host) -> asio::awaitable<std::optional<ip::udp::endpoint>> {
    ip::udp::socket socket(co_await asio::this_coro::executor,
                           ip::udp::endpoint(ip::address_v4::loopback(), 0));
    // Named: g++ 12 destroys a temporary of a co_await expression twice.
    const std::optional<ProbeTarget> target = ProbeTarget{std::move(host), port};
    co_return co_await startup_nat_probe(socket, target, env);
  };
  const auto slow = io.run(probe("slow-probe.test"));
  ASSERT_TRUE(slow) << ::testing::PrintToString(lines.all());
  EXPECT_EQ(slow->address(), ip::make_address("127.0.0.1"));

  const auto began = std::chrono::steady_clock::now();
  const auto never = io.run(probe("never-probe.test"));
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_FALSE(never);
  EXPECT_EQ(lines.all().back(),
            "[tarnwick] NAT probe skipped: could not resolve never-probe.test (no name server "
            "answered in time)");
  EXPECT_GE(took, kProbeLookupLimit);
  EXPECT_LT(took, kProbeLookupLimit + std::chrono::seconds(10));
}

}  // namespace
}  // namespace tarnwick_core::nat_probe
