// Two tarnwick-node processes over the underlays people have besides IPv4 at 1500 bytes: an
// IPv6 link, IPv4 links of 1400 bytes, and a 1280-byte link between two routers with ICMP
// "fragmentation needed" passing and dropped, and over IPv6 with ICMPv6 "packet too big". On each,
// a TCP transfer through the tunnel completes both ways; the tunnel's full datagrams arrive whole
// where the path carries them (1420 + 80 bytes fill an IPv6 link) and as fragments where it does
// not; a route the sender knows is too small is named once. Then one sender with narrow and
// clean peers at once.
#include "support/fnv_slot.hpp"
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

// One sender, two peers behind 1400-byte links whose endpoints meet in one slot of a fixed
// 256-slot table, and a peer on a clean 1500-byte link: whole transfers to all three at once,
// then from all three at once. Each narrow path is named once by the end that sends across it
// (a line per batch, thousands, where the two pushed each other out of the table).
TEST_F(DataPlaneTest, ASenderCarriesNarrowAndCleanPeersAtOnceAndNamesEachNarrowPathOnce) {
  const std::string s = lab_.add(), n1 = lab_.add(), n2 = lab_.add(), c = lab_.add();
  ASSERT_TRUE(lab_.link(s, "n1", "192.168.88.1/24", n1, "wan0", "192.168.88.2/24"));
  ASSERT_TRUE(lab_.link(s, "n2", "192.168.89.1/24", n2, "wan0", "192.168.89.2/24"));
  ASSERT_TRUE(lab_.link(s, "c0", "192.168.90.1/24", c, "wan0", "192.168.90.2/24"));
  ASSERT_EQ(lab_.exec(s, "ip link set n1 mtu 1400 && ip link set n2 mtu 1400"), 0);
  for (const auto& ns : {n1, n2}) ASSERT_EQ(lab_.exec(ns, "ip link set wan0 mtu 1400"), 0);
  const int port = tarnwick_test::port_in_slot_of({192, 168, 89, 2}, {192, 168, 88, 2}, 51820);
  ASSERT_NE(port, 0);

  const Keys ks = new_keys(), k1 = new_keys(), k2 = new_keys(), kc = new_keys();
  const std::string n2_endpoint = fmt::format("192.168.89.2:{}", port);
  const auto log_s = start_node(s, "s",
                                node_config(ks, "10.88.0.1", 51820,
                                            {{k1.pub, "192.168.88.2:51820", "10.88.0.2"},
                                             {k2.pub, n2_endpoint, "10.88.0.3"},
                                             {kc.pub, "192.168.90.2:51820", "10.88.0.4"}}));
  struct Peer {
    std::string ns, ip;
    std::filesystem::path log;
  };
  const std::vector<Peer> peers{
      {n1, "10.88.0.2",
       start_node(
           n1, "n1",
           node_config(k1, "10.88.0.2", 51820, {{ks.pub, "192.168.88.1:51820", "10.88.0.1"}}))},
      {n2, "10.88.0.3",
       start_node(
           n2, "n2",
           node_config(k2, "10.88.0.3", port, {{ks.pub, "192.168.89.1:51820", "10.88.0.1"}}))},
      {c, "10.88.0.4",
       start_node(
           c, "c",
           node_config(kc, "10.88.0.4", 51820, {{ks.pub, "192.168.90.1:51820", "10.88.0.1"}}))}};
  for (const auto& peer : peers) {
    ASSERT_NE(ping(s, peer.ip, 2).find(", 2 received"), std::string::npos)
        << peer.ip << read_file(log_s) << read_file(peer.log);
  }

  for (const std::string direction : {"", " -R"}) {
    SCOPED_TRACE(direction.empty() ? "to the peers" : "from the peers");
    std::string clients;
    for (const auto& peer : peers) {
      ASSERT_EQ(sh(fmt::format("ip netns exec {} iperf3 -s -1 -D -B {}", peer.ns, peer.ip)), 0);
      clients += fmt::format(
          "(ip netns exec {0} timeout 40 iperf3 -c {1} -n 30M --connect-timeout 3000{2} "
          "> {3}/to-{1}.out 2>&1; echo rc=$? >> {3}/to-{1}.out) & ",
          s, peer.ip, direction, dir_.path().string());
    }
    for (const auto& peer : peers) {
      for (int i = 0; i < 100; ++i) {
        if (sh(fmt::format("ip netns exec {} ss -Hltn sport = :5201 | grep -q 5201", peer.ns)) == 0)
          break;
        std::this_thread::sleep_for(50ms);
      }
    }
    sh(clients + "wait");
    for (const auto& peer : peers) {
      const std::string out = read_file(dir_ / fmt::format("to-{}.out", peer.ip));
      EXPECT_NE(out.find("rc=0"), std::string::npos) << peer.ip << "\n" << out;
    }
  }

  EXPECT_EQ(count_in_file(log_s, "[tarnwick] mtu: the path to"), 2) << read_file(log_s);
  for (const std::string& path : {std::string("192.168.88.2:51820"), n2_endpoint}) {
    EXPECT_EQ(count_in_file(log_s,
                            fmt::format("[tarnwick] mtu: the path to {} carries 1400 bytes", path)),
              1)
        << read_file(log_s);
  }
  // The narrow peers' answers cross their own small links: each names its one path once.
  for (const auto& peer : peers) {
    SCOPED_TRACE(peer.ip);
    EXPECT_EQ(count_in_file(peer.log, "[tarnwick] mtu: the path to"), peer.ns == c ? 0 : 1);
    EXPECT_EQ(count_in_file(peer.log, "[tarnwick] failed to send to"), 0);
  }
  EXPECT_EQ(count_in_file(log_s, "[tarnwick] failed to send to"), 0);
}

}  // namespace
