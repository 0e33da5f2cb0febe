/*
 * Exercises the NAT probe made at startup, which sends up to three requests to a server and
 * returns the public address it reports, or nothing. StartupRun launches the probe on an I/O
 * thread and returns at once, leaving the test free to step the manual clock while the probe
 * sleeps. Datagrams travel over real loopback sockets, and the responder's options make it drop,
 * delay, spoil or misdirect its answers. The result is written on the I/O thread, so tests read it
 * after io.wait().
 */
#include "nat_probe/startup_probe.hpp"

#include <gtest/gtest.h>

#include <string>

#include "nat_probe/probe_harness.hpp"
#include "nat_probe/probe_message.hpp"
#include "support/coro.hpp"

namespace tarnwick_core::nat_probe {
namespace {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;
using namespace std::chrono_literals;
using tarnwick_test::IoThread;
using tarnwick_test::Lines;
using tarnwick_test::ProbeResponder;

// Follows the server's address in the final log line when all attempts have failed; kept once
// because several tests end with it.
const std::string kFailureTail =
    " failed after 3 attempts - proceeding without a public endpoint. Peers will have no "
    "reflexive candidate, so anything not reachable on the LAN will need the relay";

// The peer socket on loopback, a probe against the responder, and the test's clock.
struct StartupRun {
  explicit StartupRun(const ProbeResponder& responder)
      : socket(io.ioc(), ip::udp::endpoint(ip::make_address("127.0.0.1"), 0)),
        target(ProbeTarget{"127.0.0.1", responder.endpoint().port()}) {}

  // Stops the I/O thread while the socket, clock and result that the probe refers to still exist.
  ~StartupRun() { io.stop(); }

  // Does not wait for the probe: the caller has to step the clock, or know that no wait will
  // occur, before calling io.wait().
  void start() {
    io.start(tarnwick_test::keep([this]() -> asio::awaitable<void> {
      result = co_await startup_nat_probe(socket, target, lines.env(clock));
    }));
  }
  ip::udp::endpoint own() const {
    return ip::udp::endpoint(ip::make_address("127.0.0.1"), socket.local_endpoint().port());
  }

  // The socket is built from this object's io_context, so it has to come first here and be
  // destroyed last.
  IoThread io;
  runtime::ManualClock clock;
  Lines lines;
  ip::udp::socket socket;
  std::optional<ProbeTarget> target;
  std::optional<ip::udp::endpoint> result;
};

TEST(StartupProbe, ReportsTheAddressTheServerSaw) {
  ProbeResponder responder({});
  ASSERT_TRUE(responder.ready());
  StartupRun run(responder);
  run.start();
  // The clock is never advanced, so the answer to the first request must end the wait by itself.
  ASSERT_TRUE(run.io.wait());
  ASSERT_TRUE(run.result);
  EXPECT_EQ(*run.result, run.own());
  EXPECT_EQ(run.lines.all(), std::vector<std::string>{
                                 "[tarnwick] NAT probe succeeded (attempt 1): public endpoint = " +
                                 socket_address_text(run.own())});
}

TEST(StartupProbe, ThirdAttemptAfterTwoUnansweredOnes) {
  ProbeResponder responder({"--drop", "2"});
  ASSERT_TRUE(responder.ready());
  StartupRun run(responder);
  run.start();
  // Attempt 1 waits 600 ms and attempt 2 1.8 s; anything shorter leaves them waiting.
  ASSERT_TRUE(tarnwick_test::wait_for_sleeper(run.clock));
  // The clock is moved once the probe is known to be asleep; a step taken earlier would pass
  // before its deadline was set. The waits are approached as 599 + 1 ms and 1799 + 1 ms, so a wait
  // that is too short ends early and one that is too long leaves the test without its third
  // attempt.
  run.clock.advance(599ms);
  ASSERT_TRUE(tarnwick_test::wait_for_sleeper(run.clock));
  run.clock.advance(1ms);
  ASSERT_TRUE(tarnwick_test::wait_for_sleeper(run.clock));
  run.clock.advance(1799ms);
  EXPECT_FALSE(run.io.done());
  run.clock.advance(1ms);
  ASSERT_TRUE(run.io.wait());
  ASSERT_TRUE(run.result);
  EXPECT_EQ(*run.result, run.own());
  EXPECT_EQ(run.lines.all(), std::vector<std::string>{
                                 "[tarnwick] NAT probe succeeded (attempt 3): public endpoint = " +
                                 socket_address_text(run.own())});
  // Two dropped requests and the answered one: each attempt sent exactly one.
  EXPECT_EQ(responder.requests().size(), 3u);
}

TEST(StartupProbe, StrangersDatagramEndsTheAttemptAtOnce) {
  // The first request is dropped so that attempt 1 can get nothing but the stranger's datagram;
  // the real answer can come from attempt 2 at the earliest.
  ProbeResponder responder({"--drop", "1"});
  ASSERT_TRUE(responder.ready());
  StartupRun run(responder);
  // Already waiting in the socket when attempt 1 starts to read.
  ip::udp::socket stranger(run.io.ioc(), ip::udp::endpoint(ip::make_address("127.0.0.1"), 0));
  const std::string fake = R"({"type":"probe_reply","nonce":"1","your_addr":"192.0.2.66:1"})";
  // A synchronous send works before the I/O thread runs, and the datagram stays in the socket's
  // receive buffer until the probe reads it.
  stranger.send_to(asio::buffer(fake), run.own());
  run.start();
  ASSERT_TRUE(run.io.wait());  // no clock step: attempt 2 started without waiting
  ASSERT_TRUE(run.result);
  EXPECT_EQ(*run.result, run.own());
  EXPECT_EQ(run.lines.all().back(),
            "[tarnwick] NAT probe succeeded (attempt 2): public endpoint = " +
                socket_address_text(run.own()));
}

TEST(StartupProbe, ReplyFromAnotherAddressIsIgnored) {
  ProbeResponder responder({"--from-other"});
  ASSERT_TRUE(responder.ready());
  StartupRun run(responder);
  run.start();
  tarnwick_test::pump_clock(run.clock, run.io.done());
  ASSERT_TRUE(run.io.wait());
  EXPECT_FALSE(run.result);
  const auto lines = run.lines.all();
  ASSERT_FALSE(lines.empty());
  // Other lines may come before the failure, so the last one is compared and the loop below makes
  // sure that no earlier line claims success.
  EXPECT_EQ(lines.back(),
            "[tarnwick] NAT probe to " + socket_address_text(responder.endpoint()) + kFailureTail);
  for (const auto& line : lines) EXPECT_EQ(line.find("succeeded"), std::string::npos) << line;
  // The answers did come, from the second socket.
  EXPECT_GE(responder.requests().size(), 1u);
}

class BadReplies : public ::testing::TestWithParam<const char*> {};

// These answers come from the right server but have unusable content, so the sender's address
// alone is not enough for a reply to be accepted.
TEST_P(BadReplies, AreNotUsed) {
  ProbeResponder responder({"--bad", GetParam()});
  ASSERT_TRUE(responder.ready());
  StartupRun run(responder);
  run.start();
  tarnwick_test::pump_clock(run.clock, run.io.done());
  ASSERT_TRUE(run.io.wait());
  EXPECT_FALSE(run.result);
  const auto lines = run.lines.all();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(),
            "[tarnwick] NAT probe to " + socket_address_text(responder.endpoint()) + kFailureTail);
  for (const auto& line : lines) EXPECT_EQ(line.find("succeeded"), std::string::npos) << line;
}

INSTANTIATE_TEST_SUITE_P(Kinds, BadReplies,
                         ::testing::Values("malformed", "wrong-nonce", "missing-field",
                                           "bad-address"),
                         [](const auto& p) {
                           // GoogleTest allows only letters, digits and underscores in parameter
                           // names, so "wrong-nonce" becomes "wrong_nonce".
                           std::string name = p.param;
                           for (char& c : name)
                             if (c == '-') c = '_';
                           return name;
                         });

TEST(StartupProbe, LateReplyIsLoggedAndNotUsed) {
  ProbeResponder responder({"--delay", "2"});
  ASSERT_TRUE(responder.ready());
  StartupRun run(responder);
  run.start();
  // Lets each attempt run out in turn on the manual clock. That takes far less than the
  // responder's two real seconds, so no answer can arrive while its attempt is still waiting.
  for (const auto wait : kAttemptWaits) {
    ASSERT_TRUE(tarnwick_test::wait_for_sleeper(run.clock));
    run.clock.advance(wait);
  }
  // Draining now; the answers come two real seconds after their requests.
  ASSERT_TRUE(tarnwick_test::wait_for_sleeper(run.clock));
  const std::string server = socket_address_text(responder.endpoint());
  ASSERT_TRUE(run.lines.wait_for("[tarnwick] discarded a late NAT probe reply from " + server));
  // Reading a late reply does not end the drain; the probe finishes once the whole drain time has
  // passed on the clock.
  EXPECT_FALSE(run.io.done());
  run.clock.advance(kLateReplyDrain);
  ASSERT_TRUE(run.io.wait());
  EXPECT_FALSE(run.result);
  EXPECT_EQ(run.lines.all().back(), "[tarnwick] NAT probe to " + server + kFailureTail);
}

TEST(StartupProbe, WithoutTargetNothingIsSent) {
  ProbeResponder responder({});
  ASSERT_TRUE(responder.ready());
  StartupRun run(responder);
  run.target.reset();
  run.start();
  // Returns without any clock step, so a missing target costs no waiting.
  ASSERT_TRUE(run.io.wait());
  EXPECT_FALSE(run.result);
  EXPECT_TRUE(run.lines.all().empty());
  EXPECT_TRUE(responder.requests().empty());
}

TEST(StartupProbe, UnresolvableServerIsSkippedWithItsReason) {
  ProbeResponder responder({});
  ASSERT_TRUE(responder.ready());
  StartupRun run(responder);
  // An IPv6 literal resolves without DNS, yet the probe's socket is IPv4. The probe gives up
  // before its first attempt, which is why the single line expected below has no mention of failed
  // attempts.
  run.target = ProbeTarget{"::1", 3478};
  run.start();
  ASSERT_TRUE(run.io.wait());
  EXPECT_FALSE(run.result);
  EXPECT_EQ(run.lines.all(),
            std::vector<std::string>{
                "[tarnwick] NAT probe skipped: ::1 resolved only to [[::1]:3478], and this "
                "socket is IPv4 - none of them is reachable from it"});
}

}  // namespace
}  // namespace tarnwick_core::nat_probe
