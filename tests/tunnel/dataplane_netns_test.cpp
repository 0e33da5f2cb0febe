// The data plane end to end between tarnwick-node processes: pings, a TCP flow, hub relaying
// to a third device's LAN, and the inbound policy's drops.
#include "tunnel/node_fixture.hpp"

namespace {

using namespace tarnwick_dataplane_test;
using namespace std::chrono_literals;
using tarnwick_test::Child;
using tarnwick_test::count_in_file;
using tarnwick_test::read_file;
using tarnwick_test::sh;

TEST_F(DataPlaneTest, TwoNodesCarryPingsAndTcp) {
  const std::string a = lab_.add(), b = lab_.add();
  ASSERT_TRUE(lab_.link(a, "wan0", "192.168.80.1/24", b, "wan0", "192.168.80.2/24"));
  const Keys ka = new_keys(), kb = new_keys();
  const auto log_a = start_node(
      a, "a", node_config(ka, "10.80.0.1", 51820, {{kb.pub, "192.168.80.2:51820", "10.80.0.2"}}));
  const auto log_b = start_node(
      b, "b", node_config(kb, "10.80.0.2", 51820, {{ka.pub, "192.168.80.1:51820", "10.80.0.1"}}));

  EXPECT_NE(ping(a, "10.80.0.2", 5).find(no_loss(5)), std::string::npos)
      << read_file(dir_ / "ping.out") << read_file(log_a) << read_file(log_b);
  EXPECT_NE(ping(b, "10.80.0.1", 5).find(no_loss(5)), std::string::npos);
  const std::string out = iperf(a, b, "10.80.0.2");
  EXPECT_NE(out.find("rc=0"), std::string::npos) << out;
  EXPECT_NE(out.find("receiver"), std::string::npos) << out;
  EXPECT_EQ(count_in_file(log_a, "error"), 0) << read_file(log_a);
  EXPECT_EQ(count_in_file(log_b, "error"), 0) << read_file(log_b);
}

// The crypto workers seal and open the packets of one flow in parallel on both nodes; the
// flow must still arrive in the order it was sent. UDP, so that nothing above would hide a
// reordering; the sender is paced so that little is lost on the way.
TEST_F(DataPlaneTest, AHundredThousandPacketsOfOneFlowArriveInOrder) {
  const std::string a = lab_.add(), b = lab_.add();
  ASSERT_TRUE(lab_.link(a, "wan0", "192.168.84.1/24", b, "wan0", "192.168.84.2/24"));
  const Keys ka = new_keys(), kb = new_keys();
  const std::string workers = ", \"crypto_threads\": 3";
  start_node(
      a, "a",
      node_config(ka, "10.84.0.1", 51820, {{kb.pub, "192.168.84.2:51820", "10.84.0.2"}}, workers));
  const auto log_b = start_node(
      b, "b",
      node_config(kb, "10.84.0.2", 51820, {{ka.pub, "192.168.84.1:51820", "10.84.0.1"}}, workers));
  ASSERT_NE(ping(a, "10.84.0.2", 2).find(no_loss(2)), std::string::npos) << read_file(log_b);

  constexpr int kPackets = 100'000;
  std::ofstream(dir_ / "receive.py") << fmt::format(R"(
import socket, struct
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16 << 20)
s.bind(("10.84.0.2", 9000))
s.settimeout(3)
print("listening", flush=True)
received = late = 0
highest = -1
try:
    while received < {0}:
        sequence = struct.unpack("!I", s.recv(2048)[:4])[0]
        received += 1
        if sequence < highest:
            late += 1
        highest = max(highest, sequence)
except socket.timeout:
    pass
print(f"received {{received}} late {{late}}", flush=True)
)",
                                                    kPackets);
  std::ofstream(dir_ / "send.py") << fmt::format(R"(
import socket, struct, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
padding = bytes(1200)
for sequence in range({0}):
    s.sendto(struct.pack("!I", sequence) + padding, ("10.84.0.2", 9000))
    if sequence % 25 == 24:
        time.sleep(0.0005)
)",
                                                 kPackets);
  const auto receive_log = dir_ / "receive.log";
  Child receiver({"ip", "netns", "exec", b, "/usr/bin/python3", (dir_ / "receive.py").string()},
                 receive_log);
  ASSERT_TRUE(wait_for_text(receive_log, "listening", 1, 10s));
  ASSERT_EQ(lab_.exec(a, "/usr/bin/python3 " + (dir_ / "send.py").string()), 0);
  receiver.wait();
  const std::string result = read_file(receive_log);
  int received = 0, late = -1;
  const auto at = result.find("received ");
  ASSERT_NE(at, std::string::npos) << result;
  ASSERT_EQ(std::sscanf(result.c_str() + at, "received %d late %d", &received, &late), 2) << result;
  EXPECT_EQ(late, 0) << result;
  // Losses are allowed (UDP, a busy machine), a path that carries little is not. Under the
  // sanitizers on two busy cores the receiving socket drops more than half of the burst, so
  // the floor is a tenth: a path that carries nothing is still caught, a slow machine is not.
  EXPECT_GT(received, kPackets / 10) << result;
}

TEST_F(DataPlaneTest, ReachesTheLanOfAThirdDeviceThroughAHub) {
  // A -- B -- C: A and C are not peers; C's LAN 192.168.90.0/24 is routed through B.
  const std::string a = lab_.add(), b = lab_.add(), c = lab_.add();
  ASSERT_TRUE(lab_.link(a, "wan0", "192.168.81.1/24", b, "wan0", "192.168.81.2/24"));
  ASSERT_TRUE(lab_.link(b, "wan1", "192.168.82.1/24", c, "wan0", "192.168.82.2/24"));
  ASSERT_EQ(lab_.exec(c, "ip addr add 192.168.90.1/32 dev lo"), 0);
  const Keys ka = new_keys(), kb = new_keys(), kc = new_keys();
  start_node(a, "a",
             node_config(ka, "10.81.0.1", 51820,
                         {{kb.pub, "192.168.81.2:51820", "10.81.0.2", {"192.168.90.0/24"}}}));
  const auto log_b =
      start_node(b, "b",
                 node_config(kb, "10.81.0.2", 51820,
                             {{ka.pub, "192.168.81.1:51820", "10.81.0.1"},
                              {kc.pub, "192.168.82.2:51820", "10.81.0.3", {"192.168.90.0/24"}}}));
  const auto log_c =
      start_node(c, "c",
                 node_config(kc, "10.81.0.3", 51820,
                             {{kb.pub, "192.168.82.1:51820", "10.81.0.2", {"10.81.0.1/32"}}},
                             ", \"own_routes\": [\"192.168.90.0/24\"]"));
  ASSERT_EQ(lab_.exec(a, "ip route add 192.168.90.0/24 dev utun0"), 0);

  EXPECT_NE(ping(a, "192.168.90.1", 5).find(no_loss(5)), std::string::npos)
      << read_file(dir_ / "ping.out") << read_file(log_b) << read_file(log_c);
  // Both directions went through B's relay.
  EXPECT_NE(
      read_file(log_b).find(fmt::format("to peer {}... (dest 192.168.90.1)", kc.pub.substr(0, 12))),
      std::string::npos)
      << read_file(log_b);
  EXPECT_NE(
      read_file(log_b).find(fmt::format("to peer {}... (dest 10.81.0.1)", ka.pub.substr(0, 12))),
      std::string::npos)
      << read_file(log_b);
}

class PolicyTest : public DataPlaneTest {
 protected:
  // A with no restrictions, B with `peer_a_extra` on its entry for A and `b_extra` on itself.
  void start(const std::string& peer_a_extra, const std::string& b_extra,
             const std::vector<std::string>& routed_via_b = {}) {
    a_ = lab_.add();
    b_ = lab_.add();
    ASSERT_TRUE(lab_.link(a_, "wan0", "192.168.83.1/24", b_, "wan0", "192.168.83.2/24"));
    log_a_ = start_node(a_, "a",
                        node_config(ka_, "10.83.0.1", 51820,
                                    {{kb_.pub, "192.168.83.2:51820", "10.83.0.2", routed_via_b}}));
    log_b_ = start_node(
        b_, "b",
        node_config(kb_, "10.83.0.2", 51820,
                    {{ka_.pub, "192.168.83.1:51820", "10.83.0.1", {}, peer_a_extra}}, b_extra));
  }

  const Keys ka_ = new_keys(), kb_ = new_keys();
  std::string a_, b_;
  std::filesystem::path log_a_, log_b_;
};

TEST_F(PolicyTest, PortRuleAdmitsTcp22AndDropsPort80WithOneLine) {
  start(", \"port_rules\": [{\"protocol\": \"tcp\", \"port_start\": 22, \"port_end\": 22}]", "");
  Child listener({"ip", "netns", "exec", b_, "nc", "-lk", "10.83.0.2", "22"}, dir_ / "nc22.log");
  ASSERT_EQ(sh(fmt::format("for i in $(seq 50); do ip netns exec {} ss -Hltn sport = :22 | grep -q "
                           ":22 && exit 0; sleep 0.1; done; exit 1",
                           b_)),
            0);
  EXPECT_EQ(lab_.exec(a_, "nc -z -w 5 10.83.0.2 22"), 0) << read_file(log_b_);
  // Port 80: refused by policy, so nc times out (no reset comes back either).
  EXPECT_NE(lab_.exec(a_, "nc -z -w 3 10.83.0.2 80"), 0);
  EXPECT_NE(lab_.exec(a_, "nc -z -w 2 10.83.0.2 80"), 0);
  const std::string line = fmt::format(
      "[tarnwick] dropped inbound packet from peer {}... - denied by port_rules (1 active "
      "rule(s))",
      ka_.pub.substr(0, 12));
  // Several SYNs were dropped, one line was written within the minute.
  EXPECT_EQ(count_in_file(log_b_, line), 1) << read_file(log_b_);
  EXPECT_EQ(count_in_file(log_b_, "dropped inbound packet"), 1) << read_file(log_b_);
}

TEST_F(PolicyTest, BlockLanAccessDropsTrafficToTheOwnLanWithItsOwnReason) {
  start("", ", \"block_lan_access\": true, \"lan_subnets\": [\"192.168.95.0/24\"]",
        {"192.168.95.0/24"});
  ASSERT_EQ(lab_.exec(b_, "ip addr add 192.168.95.1/32 dev lo"), 0);
  ASSERT_EQ(lab_.exec(a_, "ip route add 192.168.95.0/24 dev utun0"), 0);
  // The mesh address itself answers; the LAN address behind it does not.
  EXPECT_NE(ping(a_, "10.83.0.2", 2).find(no_loss(2)), std::string::npos) << read_file(log_b_);
  EXPECT_NE(ping(a_, "192.168.95.1", 3, "", 3).find("100% packet loss"), std::string::npos)
      << read_file(dir_ / "ping.out");
  const std::string line = fmt::format(
      "[tarnwick] dropped inbound packet from peer {}... - dest 192.168.95.1 is on this device's "
      "own LAN, blocked by \"Block LAN Access\"",
      ka_.pub.substr(0, 12));
  EXPECT_EQ(count_in_file(log_b_, line), 1) << read_file(log_b_);
}

TEST_F(PolicyTest, SpoofedInnerSourceIsDropped) {
  start("", "");
  // A second address on A's tunnel: packets from it are A's, but not of an address of A's.
  ASSERT_EQ(lab_.exec(a_, "ip addr add 10.83.0.99/32 dev utun0"), 0);
  EXPECT_NE(ping(a_, "10.83.0.2", 2).find(no_loss(2)), std::string::npos) << read_file(log_b_);
  EXPECT_NE(ping(a_, "10.83.0.2", 3, "-I 10.83.0.99", 3).find("100% packet loss"),
            std::string::npos)
      << read_file(dir_ / "ping.out");
  const std::string line = fmt::format(
      "[tarnwick] dropped inbound packet from peer {}... - source 10.83.0.99 is not an address "
      "of that peer",
      ka_.pub.substr(0, 12));
  EXPECT_EQ(count_in_file(log_b_, line), 1) << read_file(log_b_);
}

}  // namespace
