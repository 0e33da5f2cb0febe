// Two tarnwick-node processes over the underlays people have besides IPv4 at 1500 bytes: an
// IPv6 link, IPv4 links of 1400 bytes, and a 1280-byte link between two routers with ICMP
// "fragmentation needed" passing and dropped, and over IPv6 with ICMPv6 "packet too big". On each,
// a TCP transfer through the tunnel completes both ways; the tunnel's full datagrams arrive whole
// where the path carries them (1420 + 80 bytes fill an IPv6 link) and as fragments where it does
// not; a route the sender knows is too small is named once.
#include "tunnel/node_fixture.hpp"
#include "tunnel/underlay_paths.hpp"

namespace {

using namespace tarnwick_dataplane_test;
using tarnwick_test::count_in_file;
using tarnwick_test::read_file;

class UnderlayPathTest : public DataPlaneTest, public ::testing::WithParamInterface<Underlay> {};

TEST_P(UnderlayPathTest, TcpThroughTheTunnelCompletesBothWays) {
  UnderlayPath path;
  ASSERT_TRUE(build_underlay(lab_, GetParam(), path));
  const Keys ka = new_keys(), kb = new_keys();
  const std::string extra = path.ipv6() ? ", \"ipv6_peer_paths\": true" : "";
  const auto log_a =
      start_node(path.a, "a",
                 node_config(ka, "10.85.0.1", 51820,
                             {{kb.pub, path.endpoint(path.b_host, 51820), "10.85.0.2"}}, extra));
  const auto log_b =
      start_node(path.b, "b",
                 node_config(kb, "10.85.0.2", 51820,
                             {{ka.pub, path.endpoint(path.a_host, 51820), "10.85.0.1"}}, extra));
  for (const auto& ns : {path.a, path.b}) ASSERT_TRUE(count_fragments(lab_, dir_, ns));
  // Up once two pings are answered (the first may wait for the handshake).
  ASSERT_NE(ping(path.a, "10.85.0.2", 2).find(", 2 received"), std::string::npos)
      << read_file(log_a) << read_file(log_b);

  const std::string forward = iperf(path.a, path.b, "10.85.0.2", "-n 50M", 40);
  EXPECT_NE(forward.find("rc=0"), std::string::npos) << forward << read_file(log_a);
  const std::string reverse = iperf(path.a, path.b, "10.85.0.2", "-n 50M -R", 40);
  EXPECT_NE(reverse.find("rc=0"), std::string::npos) << reverse << read_file(log_b);

  for (const auto& ns : {path.a, path.b}) {
    SCOPED_TRACE(ns);
    if (path.narrowest < 1500) {
      EXPECT_GT(fragments(ns), 0);
    } else {
      EXPECT_EQ(fragments(ns), 0);
    }
  }
  for (const auto& log : {log_a, log_b}) {
    EXPECT_EQ(count_in_file(log, "[tarnwick] failed to send to"), 0) << read_file(log);
    // Where the sender's own link is the small one, or an IPv6 router told it the path's size,
    // it knows, and says so once. Across IPv4 routers it is not told (its datagrams are
    // fragmented on the way), and says nothing.
    const int expected =
        GetParam() == Underlay::ipv4_1400 || GetParam() == Underlay::ipv6_1280_icmp ? 1 : 0;
    EXPECT_EQ(count_in_file(log, "[tarnwick] mtu: the path to"), expected) << read_file(log);
  }
  if (GetParam() == Underlay::ipv4_1400) {
    EXPECT_EQ(count_in_file(log_a,
                            "[tarnwick] mtu: the path to 192.168.85.2:51820 carries 1400 bytes, "
                            "the tunnel's datagrams are 1480: they are sent in fragments - a "
                            "Tunnel MTU of 1340 or less avoids that"),
              1)
        << read_file(log_a);
  }
}

INSTANTIATE_TEST_SUITE_P(Underlays, UnderlayPathTest,
                         ::testing::Values(Underlay::ipv6_1500, Underlay::ipv4_1400,
                                           Underlay::ipv4_1280_icmp, Underlay::ipv4_1280_no_icmp,
                                           Underlay::ipv6_1280_icmp),
                         [](const auto& instance) { return underlay_name(instance.param); });

}  // namespace
