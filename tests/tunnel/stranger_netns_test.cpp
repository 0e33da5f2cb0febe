// What a stranger on the network can do to a running node: a third namespace that knows the
// node's public key (every mesh member does) and a receiver index sends forged handshakes,
// data, junk and STUN messages that name no agent at its listen port.
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "tunnel/node_fixture.hpp"

namespace {

using namespace tarnwick_dataplane_test;
using tarnwick_test::Child;
using tarnwick_test::count_in_file;
using tarnwick_test::read_file;

std::size_t line_count(const std::filesystem::path& path) {
  const std::string text = read_file(path);
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

std::size_t longest_line(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::size_t longest = 0;
  for (std::string line; std::getline(in, line);) longest = std::max(longest, line.size());
  return longest;
}

TEST_F(DataPlaneTest, AStrangerCanNeitherMoveAPeerNorFillTheLog) {
  const std::string a = lab_.add(), b = lab_.add(), c = lab_.add();
  ASSERT_TRUE(lab_.link(a, "wan0", "192.168.86.1/24", b, "wan0", "192.168.86.2/24"));
  ASSERT_TRUE(lab_.link(a, "wan1", "192.168.87.1/24", c, "wan0", "192.168.87.2/24"));
  const Keys ka = new_keys(), kb = new_keys();
  const auto log_a = start_node(
      a, "a", node_config(ka, "10.86.0.1", 51820, {{kb.pub, "192.168.86.2:51820", "10.86.0.2"}}));
  start_node(b, "b",
             node_config(kb, "10.86.0.2", 51820, {{ka.pub, "192.168.86.1:51820", "10.86.0.1"}}));
  ASSERT_NE(ping(a, "10.86.0.2", 3).find(no_loss(3)), std::string::npos) << read_file(log_a);
  const std::size_t lines_before = line_count(log_a);

  // Handshake responses to A's index for B with a valid MAC1, initiations, data and junk:
  // 400 a second for 5 s, enough to put A's session under load, so that each valid MAC1
  // earns a cookie reply.
  Child forge(
      {"ip", "netns", "exec", c, "/usr/bin/python3", TARNWICK_WG_FORGE, "--to",
       "192.168.87.1:51820", "--receiver-pub", ka.pub, "--kinds", "response,initiation,data,junk",
       "--index", "256", "--rate", "400", "--seconds", "5"},
      dir_ / "forge.log");
  std::this_thread::sleep_for(1s);
  EXPECT_NE(ping(a, "10.86.0.2", 15).find(no_loss(15)), std::string::npos)
      << read_file(dir_ / "ping.out") << read_file(log_a);
  EXPECT_EQ(forge.wait(), 0) << read_file(dir_ / "forge.log");

  EXPECT_EQ(count_in_file(log_a, "roamed"), 0) << read_file(log_a);
  // 2,000 datagrams: the lines they caused stay within the limiter's budget and a few more.
  const std::size_t added = line_count(log_a) - lines_before;
  EXPECT_LE(added, 100u) << read_file(log_a);
  EXPECT_LE(longest_line(log_a), 1000u);
  EXPECT_NE(ping(a, "10.86.0.2", 3).find(no_loss(3)), std::string::npos)
      << read_file(dir_ / "ping.out") << read_file(log_a);

  // STUN checks and responses for no agent of the node, 400 a second for 2 s: each is looked
  // up and dropped, with a line a minute for the source.
  const std::size_t lines_before_stun = line_count(log_a);
  Child stun({"ip", "netns", "exec", c, "/usr/bin/python3", TARNWICK_WG_FORGE, "--to",
              "192.168.87.1:51820", "--receiver-pub", ka.pub, "--kinds", "stun,stun_response",
              "--rate", "400", "--seconds", "2"},
             dir_ / "stun.log");
  EXPECT_EQ(stun.wait(), 0) << read_file(dir_ / "stun.log");
  EXPECT_NE(ping(a, "10.86.0.2", 3).find(no_loss(3)), std::string::npos)
      << read_file(dir_ / "ping.out") << read_file(log_a);
  EXPECT_EQ(count_in_file(log_a, "accepted by no peer's ICE agent"), 1) << read_file(log_a);
  EXPECT_LE(line_count(log_a) - lines_before_stun, 5u) << read_file(log_a);
}

// The interface deleted under a running node: the reader stops instead of spinning on read
// errors, the log stays short, and SIGTERM still ends the process.
TEST_F(DataPlaneTest, ADeletedDeviceStopsTheReaderAndTheProcessStillEnds) {
  const std::string a = lab_.add(), b = lab_.add();
  ASSERT_TRUE(lab_.link(a, "wan0", "192.168.88.1/24", b, "wan0", "192.168.88.2/24"));
  const Keys ka = new_keys(), kb = new_keys();
  const auto log_a = start_node(
      a, "a", node_config(ka, "10.88.0.1", 51820, {{kb.pub, "192.168.88.2:51820", "10.88.0.2"}}));
  const std::size_t lines_before = line_count(log_a);
  ASSERT_EQ(lab_.exec(a, "ip link del utun0"), 0);
  EXPECT_TRUE(tarnwick_test::wait_for_text(log_a, "TUN device is gone", 1, 5s)) << read_file(log_a);
  std::this_thread::sleep_for(1s);
  EXPECT_LE(line_count(log_a) - lines_before, 5u) << read_file(log_a);

  const int pid = nodes_.back()->pid();
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  int status = 0;
  bool ended = false;
  for (int i = 0; i < 100 && !ended; ++i) {
    ended = ::waitpid(pid, &status, WNOHANG) == pid;
    if (!ended) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(ended) << read_file(log_a);
}

}  // namespace
