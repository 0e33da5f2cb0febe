// Our engine against wireguard-go, a WireGuard implementation none of us wrote: two network
// namespaces joined by a veth pair, wireguard-go configured with wg in one, our harness
// (TUN + UDP + engine) in the other.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "support/netns.hpp"
#include "support/netns_lab.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;

using tarnwick_test::Child;
using tarnwick_test::Keys;
using tarnwick_test::new_keys;
using tarnwick_test::read_file;
using tarnwick_test::sh;

bool wait_for(const std::filesystem::path& file, const std::string& text, int count = 1,
              std::chrono::seconds limit = 30s) {
  return tarnwick_test::wait_for_text(file, text, count, limit);
}

class InteropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TARNWICK_REQUIRE_NETNS();
    const int id = ::getpid();
    ns_a_ = fmt::format("twwg{}a", id);
    ns_b_ = fmt::format("twwg{}b", id);
    // The process id keeps the names of concurrent runs apart. Linux allows 15 characters in an
    // interface name, so the id is cut to at most six digits: 4194303 gives twg194303.
    wg_if_ = fmt::format("twg{}", id % 1000000);
    ASSERT_EQ(sh("ip netns add " + ns_a_), 0);
    // Set only after the command succeeded: TearDown runs even when SetUp stops at a failed
    // assertion, and deletes just what was made.
    made_a_ = true;
    ASSERT_EQ(sh("ip netns add " + ns_b_), 0);
    made_b_ = true;
    // No IPv6 chatter on the harness's TUN: router solicitations would make our side start a
    // handshake of its own, and a test of the peer's initiation needs ours to stay quiet.
    ASSERT_EQ(
        sh(fmt::format("ip netns exec {} sysctl -qw net.ipv6.conf.default.disable_ipv6=1", ns_b_)),
        0);
    ASSERT_EQ(sh(fmt::format("ip -n {} link add va type veth peer name vb netns {}", ns_a_, ns_b_)),
              0);
    for (const auto& [ns, dev, addr] :
         {std::tuple{ns_a_, "va", "192.168.77.1/24"}, std::tuple{ns_b_, "vb", "192.168.77.2/24"}}) {
      ASSERT_EQ(sh(fmt::format("ip -n {} addr add {} dev {}", ns, addr, dev)), 0);
      ASSERT_EQ(sh(fmt::format("ip -n {} link set {} up", ns, dev)), 0);
      ASSERT_EQ(sh(fmt::format("ip -n {} link set lo up", ns)), 0);
    }

    const Keys a = new_keys(), b = new_keys();
    wg_go_ = std::make_unique<Child>(
        std::vector<std::string>{"ip", "netns", "exec", ns_a_, "env",
                                 "WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1", "wireguard-go",
                                 "-f", wg_if_},
        dir_ / "wireguard-go.log", false);
    ASSERT_TRUE(wg_go_->started());
    bool up = false;
    // wg show fails until wireguard-go has its interface and control socket ready; 100 tries 50 ms
    // apart give it about five seconds.
    for (int i = 0; i < 100 && !up; ++i) {
      up = sh(fmt::format("ip netns exec {} wg show {} >/dev/null 2>&1", ns_a_, wg_if_)) == 0;
      if (!up) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(up) << read_file(dir_ / "wireguard-go.log");
    { std::ofstream(dir_ / "a.key") << a.priv << "\n"; }
    // wg reads the private key from a file, so the block above closes the stream first and the key
    // is written out by now.
    ASSERT_EQ(sh(fmt::format("ip netns exec {} wg set {} private-key {} listen-port 51820 peer {} "
                             "endpoint 192.168.77.2:51821 allowed-ips 10.77.0.2/32",
                             ns_a_, wg_if_, (dir_ / "a.key").string(), b.pub)),
              0);
    ASSERT_EQ(sh(fmt::format("ip -n {} addr add 10.77.0.1/24 dev {}", ns_a_, wg_if_)), 0);
    ASSERT_EQ(sh(fmt::format("ip -n {} link set {} mtu 1420 up", ns_a_, wg_if_)), 0);

    harness_ = std::make_unique<Child>(
        std::vector<std::string>{"ip", "netns", "exec", ns_b_, TARNWICK_WG_HARNESS, "tw0", "51821",
                                 b.priv, a.pub, "192.168.77.1", "51820"},
        log(), true);
    // The harness creates tw0 itself and prints ready afterwards, so the address and MTU can only
    // be set from here on.
    ASSERT_TRUE(wait_for(log(), "ready", 1, 10s)) << read_file(log());
    ASSERT_EQ(sh(fmt::format("ip -n {} addr add 10.77.0.2/24 dev tw0", ns_b_)), 0);
    ASSERT_EQ(sh(fmt::format("ip -n {} link set tw0 mtu 1420 up", ns_b_)), 0);
  }

  void TearDown() override {
    // The processes go before the namespaces, which live on while a process is still inside.
    if (harness_) harness_->stop();
    if (wg_go_) wg_go_->stop();
    if (made_a_) (void)sh("ip netns del " + ns_a_);
    if (made_b_) (void)sh("ip netns del " + ns_b_);
  }

  std::filesystem::path log() const { return dir_ / "harness.log"; }

  // Runs ping in namespace `ns` to `dest`; its summary output.
  std::string ping(const std::string& ns, const std::string& dest, int count,
                   const std::string& interval) {
    const auto out = dir_ / "ping.out";
    // The exit status is dropped because callers judge the summary text. -w 120 ends a stalled run
    // after two minutes.
    sh(fmt::format("ip netns exec {} ping -q -c {} -i {} -w 120 {} > {} 2>&1", ns, count, interval,
                   dest, out.string()));
    return read_file(out);
  }

  // Matching the whole phrase matters: a search for 0% packet loss alone would also be satisfied
  // by 10% packet loss.
  static std::string no_loss(int count) {
    return fmt::format("{} packets transmitted, {} received, 0% packet loss", count, count);
  }

  // Declared before the children, so destroyed after them: their logs are in this directory.
  tarnwick_test::TempDir dir_;
  std::string ns_a_, ns_b_, wg_if_;
  bool made_a_ = false, made_b_ = false;
  std::unique_ptr<Child> wg_go_, harness_;
};

TEST_F(InteropTest, OurEngineInitiatesAndCarriesPingsAndTcp) {
  harness_->send("initiate");
  ASSERT_TRUE(wait_for(log(), "handshake 1")) << read_file(log());
  // The two log checks prove the direction: the harness started this handshake and answered none.
  EXPECT_NE(read_file(log()).find("sent initiation"), std::string::npos);
  EXPECT_EQ(read_file(log()).find("answered initiation"), std::string::npos);

  EXPECT_NE(ping(ns_b_, "10.77.0.1", 1000, "0.002").find(no_loss(1000)), std::string::npos)
      << read_file(dir_ / "ping.out");
  EXPECT_NE(ping(ns_a_, "10.77.0.2", 1000, "0.002").find(no_loss(1000)), std::string::npos)
      << read_file(dir_ / "ping.out");

  Child server({"ip", "netns", "exec", ns_b_, "iperf3", "-s", "-1", "-B", "10.77.0.2"},
               dir_ / "iperf-server.log", false);
  // The client would fail if it connected too early, so wait for a listener on 5201, iperf3's
  // default port. -H drops the header line, leaving grep only real sockets to match.
  bool listening = false;
  for (int i = 0; i < 100 && !listening; ++i) {
    listening =
        sh(fmt::format("ip netns exec {} ss -Hltn sport = :5201 | grep -q 5201", ns_b_)) == 0;
    if (!listening) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(listening) << read_file(dir_ / "iperf-server.log");
  const int rc = sh(fmt::format("ip netns exec {} iperf3 -c 10.77.0.2 -t 10 > {} 2>&1", ns_a_,
                                (dir_ / "iperf.out").string()));
  EXPECT_EQ(rc, 0) << read_file(dir_ / "iperf.out");
  EXPECT_NE(read_file(dir_ / "iperf.out").find("receiver"), std::string::npos);
  // A client that never reached the server leaves it waiting; the destructor stops it.
  if (rc == 0) {
    EXPECT_EQ(server.wait(), 0) << read_file(dir_ / "iperf-server.log");
  }
  EXPECT_EQ(read_file(log()).find("error"), std::string::npos) << read_file(log());
}

TEST_F(InteropTest, PeerInitiatesAndBothDirectionsCarryPings) {
  // Traffic from wireguard-go's side makes it start the handshake; ours only answers.
  EXPECT_NE(ping(ns_a_, "10.77.0.2", 3, "0.2").find("3 received"), std::string::npos)
      << read_file(dir_ / "ping.out") << read_file(log());
  ASSERT_TRUE(wait_for(log(), "handshake 1")) << read_file(log());
  EXPECT_NE(read_file(log()).find("answered initiation"), std::string::npos);
  EXPECT_EQ(read_file(log()).find("sent initiation"), std::string::npos) << read_file(log());

  EXPECT_NE(ping(ns_a_, "10.77.0.2", 1000, "0.002").find(no_loss(1000)), std::string::npos)
      << read_file(dir_ / "ping.out");
  EXPECT_NE(ping(ns_b_, "10.77.0.1", 1000, "0.002").find(no_loss(1000)), std::string::npos)
      << read_file(dir_ / "ping.out");
  // wg prints the peer's key, a tab and the handshake time, which is 0 if there was none. grep -v
  // succeeds on a line without that ending, so status 0 means wireguard-go recorded a handshake.
  const int rc = sh(fmt::format("ip netns exec {} wg show {} latest-handshakes | grep -qv '\t0$'",
                                ns_a_, wg_if_));
  EXPECT_EQ(rc, 0);
}

TEST_F(InteropTest, RekeyAfterTheTimeLimitKeepsTheFlow) {
  harness_->send("initiate");
  ASSERT_TRUE(wait_for(log(), "handshake 1")) << read_file(log());
  // A steady flow from wireguard-go's side while our clock passes the rekey time.
  Child flow({"ip", "netns", "exec", ns_a_, "ping", "-q", "-c", "600", "-i", "0.01", "-w", "120",
              "10.77.0.2"},
             dir_ / "flow.out", false);
  // 600 pings 10 ms apart last about six seconds, so after this second the flow still spans the
  // jump and the new handshake.
  std::this_thread::sleep_for(1s);
  // 125 s is past WireGuard's 120-second rekey time but short of the 180 seconds after which keys
  // are refused, so the old keys carry the flow until the new ones are ready.
  harness_->send("jump 125");
  ASSERT_TRUE(wait_for(log(), "handshake 2")) << read_file(log());
  EXPECT_EQ(flow.wait(), 0);
  EXPECT_NE(read_file(dir_ / "flow.out").find(no_loss(600)), std::string::npos)
      << read_file(dir_ / "flow.out");
  // The second handshake was ours too.
  const std::string s = read_file(log());
  // The search starts at the jump, since the first handshake has already logged the same words.
  EXPECT_NE(s.find("sent initiation", s.find("jumped")), std::string::npos) << s;
  EXPECT_NE(ping(ns_b_, "10.77.0.1", 100, "0.01").find(no_loss(100)), std::string::npos);
}

}  // namespace
