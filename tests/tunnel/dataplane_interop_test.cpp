// tarnwick-node against wireguard-go (configured with wg), a WireGuard implementation none of
// us wrote: each side starts the handshake once, then pings both ways and a TCP flow.
#include "tunnel/node_fixture.hpp"
#include "tunnel/underlay_paths.hpp"

namespace {

using namespace tarnwick_dataplane_test;
using namespace std::chrono_literals;
using tarnwick_test::Child;
using tarnwick_test::count_in_file;
using tarnwick_test::read_file;
using tarnwick_test::sh;

// Against wireguard-go with wg: the node in one namespace, wireguard-go in the other.
class WireguardGoTest : public DataPlaneTest {
 protected:
  void start() {
    node_ns_ = lab_.add();
    wg_ns_ = lab_.add();
    ASSERT_TRUE(lab_.link(node_ns_, "wan0", "192.168.84.1/24", wg_ns_, "wan0", "192.168.84.2/24"));
    start_peers("192.168.84.1:51820", "192.168.84.2:51820", "");
  }

  // wireguard-go in wg_ns_ reaching the node at `node_endpoint`, and the node in node_ns_
  // reaching it at `wg_endpoint`; `node_extra` goes into the node's configuration.
  void start_peers(const std::string& node_endpoint, const std::string& wg_endpoint,
                   const std::string& node_extra) {
    // wireguard-go's control socket lives under /var/run/wireguard, which namespaces do not
    // separate: two tests running at once must not share an interface name.
    wg_if_ = fmt::format("twn{}", ::getpid() % 100000);
    wg_go_ = std::make_unique<Child>(
        std::vector<std::string>{"ip", "netns", "exec", wg_ns_, "env",
                                 "WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1", "wireguard-go",
                                 "-f", wg_if_},
        dir_ / "wireguard-go.log");
    bool up = false;
    for (int i = 0; i < 100 && !up; ++i) {
      up = sh(fmt::format("ip netns exec {} wg show {} >/dev/null 2>&1", wg_ns_, wg_if_)) == 0;
      if (!up) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(up) << read_file(dir_ / "wireguard-go.log");
    std::ofstream(dir_ / "wg.key") << kw_.priv << "\n";
    ASSERT_EQ(sh(fmt::format("ip netns exec {} wg set {} private-key {} listen-port 51820 peer {} "
                             "endpoint {} allowed-ips 10.84.0.1/32",
                             wg_ns_, wg_if_, (dir_ / "wg.key").string(), kn_.pub, node_endpoint)),
              0);
    ASSERT_EQ(lab_.exec(wg_ns_, fmt::format("ip addr add 10.84.0.2/24 dev {} && ip link set {} "
                                            "mtu 1420 up",
                                            wg_if_, wg_if_)),
              0);
    log_ = start_node(
        node_ns_, "node",
        node_config(kn_, "10.84.0.1", 51820, {{kw_.pub, wg_endpoint, "10.84.0.2"}}, node_extra));
  }

  void TearDown() override {
    DataPlaneTest::TearDown();
    wg_go_.reset();
  }

  const Keys kn_ = new_keys(), kw_ = new_keys();
  std::string node_ns_, wg_ns_, wg_if_;
  std::unique_ptr<Child> wg_go_;
  std::filesystem::path log_;
};

TEST_F(WireguardGoTest, NodeInitiatesThenPingsAndTcpFlow) {
  start();
  EXPECT_NE(ping(node_ns_, "10.84.0.2", 5).find(no_loss(5)), std::string::npos)
      << read_file(dir_ / "ping.out") << read_file(log_);
  EXPECT_NE(ping(wg_ns_, "10.84.0.1", 5).find(no_loss(5)), std::string::npos);
  const std::string out = iperf(node_ns_, wg_ns_, "10.84.0.2");
  EXPECT_NE(out.find("rc=0"), std::string::npos) << out;
  EXPECT_EQ(count_in_file(log_, "error"), 0) << read_file(log_);
}

TEST_F(WireguardGoTest, WireguardGoInitiatesThenPingsAndTcpFlow) {
  start();
  EXPECT_NE(ping(wg_ns_, "10.84.0.1", 5).find(no_loss(5)), std::string::npos)
      << read_file(dir_ / "ping.out") << read_file(log_);
  // Our side answered the peer's initiation rather than starting one.
  EXPECT_NE(read_file(log_).find("HandshakeInit from 192.168.84.2:51820 "), std::string::npos)
      << read_file(log_);
  EXPECT_NE(ping(node_ns_, "10.84.0.2", 5).find(no_loss(5)), std::string::npos);
  const std::string out = iperf(wg_ns_, node_ns_, "10.84.0.1");
  EXPECT_NE(out.find("rc=0"), std::string::npos) << out;
  EXPECT_EQ(count_in_file(log_, "error"), 0) << read_file(log_);
}

// The node and wireguard-go over the underlays of underlay_paths.hpp: a TCP transfer through
// the tunnel completes both ways; the node's full datagrams arrive whole on the IPv6 link (1420 +
// 80 bytes) and as fragments where the path is smaller. Where ICMP is dropped, wireguard-go's own
// datagrams (sent with the don't-fragment bit) never cross the small link: only the node's
// direction is asked of that path.
class WireguardGoPathTest : public WireguardGoTest,
                            public ::testing::WithParamInterface<Underlay> {};

TEST_P(WireguardGoPathTest, TcpThroughTheTunnelCompletesBothWays) {
  UnderlayPath path;
  ASSERT_TRUE(build_underlay(lab_, GetParam(), path));
  node_ns_ = path.a;
  wg_ns_ = path.b;
  start_peers(path.endpoint(path.a_host, 51820), path.endpoint(path.b_host, 51820),
              path.ipv6() ? ", \"ipv6_peer_paths\": true" : "");
  for (const auto& ns : {path.a, path.b}) ASSERT_TRUE(count_fragments(lab_, dir_, ns));
  ASSERT_NE(ping(node_ns_, "10.84.0.2", 2).find(", 2 received"), std::string::npos)
      << read_file(dir_ / "ping.out") << read_file(log_);

  const std::string forward = iperf(node_ns_, wg_ns_, "10.84.0.2", "-n 50M", 40);
  EXPECT_NE(forward.find("rc=0"), std::string::npos) << forward << read_file(log_);
  if (GetParam() != Underlay::ipv4_1280_no_icmp) {
    const std::string reverse = iperf(node_ns_, wg_ns_, "10.84.0.2", "-n 50M -R", 40);
    EXPECT_NE(reverse.find("rc=0"), std::string::npos) << reverse << read_file(log_);
  }
  // What the node sent, as wireguard-go's end saw it.
  if (path.narrowest < 1500) {
    EXPECT_GT(fragments(wg_ns_), 0);
  } else {
    EXPECT_EQ(fragments(wg_ns_), 0);
  }
  EXPECT_EQ(count_in_file(log_, "[tarnwick] failed to send to"), 0) << read_file(log_);
}

INSTANTIATE_TEST_SUITE_P(Underlays, WireguardGoPathTest,
                         ::testing::Values(Underlay::ipv6_1500, Underlay::ipv4_1400,
                                           Underlay::ipv4_1280_icmp, Underlay::ipv4_1280_no_icmp,
                                           Underlay::ipv6_1280_icmp),
                         [](const auto& instance) { return underlay_name(instance.param); });

}  // namespace
