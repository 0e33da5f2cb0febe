/*
 * Checks when a timer round forces a handshake on a silent peer, and how repeated log lines are
 * held back. The fixture puts one peer in a table and lets two loopback sockets play its candidate
 * addresses. A test sets the time of last reception through the peer's cells, runs a round to its
 * end, then counts the datagrams that arrived. Time comes from a manual clock, so limits are met
 * to the second without waiting.
 */
#include "dataplane/timers.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "crypto/random.hpp"
#include "support/coro.hpp"

namespace tarnwick_core::dataplane {
namespace {

namespace ip = boost::asio::ip;
using ip::udp;

class TimersTest : public ::testing::Test {
 protected:
  TimersTest() {
    sockets = *peer_socket::open_peer_sockets(io.get_executor(), 0, false);
    for (auto* s : {&a, &b}) {
      s->open(udp::v4());
      s->bind(udp::endpoint(ip::make_address("127.0.0.1"), 0));
      // Non-blocking, so that drain() ends at an empty queue instead of hanging the test.
      s->non_blocking(true);
    }
    crypto::X25519Key own{}, peer_private{};
    crypto::random_bytes(own);
    crypto::random_bytes(peer_private);
    PeerSetup setup;
    setup.key.bytes = crypto::x25519_public_key(peer_private);
    setup.candidate_endpoints = {a.local_endpoint(), b.local_endpoint()};
    setup.session_index = 1 << 8;
    setup.tunnel_ip = ip::make_address("10.0.0.2");
    key = setup.key;
    peer = make_peer_state(own, setup, clock.now());
    peer.cells->endpoint.value = b.local_endpoint();
    // The rounds reach the peer through this table, the tests through the fixture's own PeerState;
    // both see the same cells.
    table.peers.value.emplace(key, peer);
  }

  void round() { tarnwick_test::run_to_end(io, wg_timers_round(table, *sockets, clock, rounds)); }

  static int drain(udp::socket& s) {
    int n = 0;
    std::array<std::uint8_t, 256> data{};
    boost::system::error_code ec;
    while (s.receive(boost::asio::buffer(data), 0, ec) > 0 && !ec) {
      EXPECT_EQ(data[0], 1);  // a handshake initiation
      ++n;
    }
    return n;
  }

  boost::asio::io_context io;
  runtime::ManualClock clock;
  std::shared_ptr<peer_socket::PeerSockets> sockets;
  PeerTable table;
  PeerKey key;
  PeerState peer;
  udp::socket a{io}, b{io};
  TimerRound rounds;
};

TEST_F(TimersTest, APeerNeverHeardFromIsNeverForced) {
  round();
  // Far beyond the silence limit, yet last_rx is still empty, so there is no silence to measure.
  clock.advance(std::chrono::seconds(120));
  round();
  EXPECT_FALSE(peer.cells->last_forced_handshake.value);
  EXPECT_EQ(drain(a), 0);
}

TEST_F(TimersTest, SilentPeerIsForcedToEveryCandidateThenTheEndpointOncePer30s) {
  // One second over the limit; RecentlyHeardPeerIsLeftAlone takes 59 s, one second under it.
  peer.cells->last_rx.value = clock.now() - std::chrono::seconds(61);
  round();
  EXPECT_EQ(peer.cells->last_forced_handshake.value, clock.now());
  // Candidates A and B, then the endpoint B again.
  EXPECT_EQ(drain(a), 1);
  EXPECT_EQ(drain(b), 2);
  // 29 s after the forced attempt the peer has been silent for 90 s, but the repeat interval still
  // holds the round back; one more second releases it.
  clock.advance(std::chrono::seconds(29));
  round();
  EXPECT_EQ(drain(a) + drain(b), 0);
  clock.advance(std::chrono::seconds(1));
  round();
  // The session declines while its first initiation is under way, but the attempt counts.
  EXPECT_EQ(peer.cells->last_forced_handshake.value, clock.now());
}

TEST_F(TimersTest, RecentlyHeardPeerIsLeftAlone) {
  peer.cells->last_rx.value = clock.now() - std::chrono::seconds(59);
  round();
  EXPECT_FALSE(peer.cells->last_forced_handshake.value);
  EXPECT_EQ(drain(a) + drain(b), 0);
}

// One line a minute per text however many peers retry, the next with the count held back.
TEST(TimerLines, OneLineAMinutePerTextWithTheCountHeldBack) {
  TimerLines lines;
  const Instant t0{};
  using std::chrono::seconds;
  struct Step {
    std::string_view text;
    seconds at;
    bool log;
    // Lines held back so far when log is false, or those held back since the text's last line when
    // it is true.
    std::uint64_t count;
  };
  // The line at 60 s reports the three held back at 0, 10 and 59 s and restarts the count, so 65 s
  // gives 1. The keepalive text has its own minute, from 5 s.
  const Step steps[] = {
      {"handshake initiation", seconds(0), true, 0},
      {"handshake initiation", seconds(0), false, 1},
      {"keepalive", seconds(5), true, 0},
      {"handshake initiation", seconds(10), false, 2},
      {"handshake initiation", seconds(59), false, 3},
      {"handshake initiation", seconds(60), true, 3},
      {"handshake initiation", seconds(65), false, 1},
      {"keepalive", seconds(70), true, 0},
  };
  for (const Step& step : steps) {
    const LogVerdict v = lines.should_log(step.text, t0 + step.at);
    EXPECT_EQ(v.log, step.log) << step.text << " " << step.at.count();
    EXPECT_EQ(v.suppressed, step.count) << step.text << " " << step.at.count();
  }
}

}  // namespace
}  // namespace tarnwick_core::dataplane
