/*
 * Exercises both halves of resource health checking: probing an address, and turning runs of probe
 * results into messages for the server. The reporting tests feed hand-made runs to report_health,
 * whose memory between runs lives in ControlSessionState, and read what went out from a
 * RecordingSender. The probing tests use real TCP connections and pings on loopback, one of them
 * in a child process under a thread limit. The last test also starts a whole run through
 * spawn_health_checks and takes its results from the queue once the io_context has finished.
 */
#include "config_agent/resource_health.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "config_agent/recording_sender.hpp"
#include "control_msg/client_msg.hpp"
#include "support/coro.hpp"
#include "support/run_as_user.hpp"

namespace tarnwick_core {
namespace {

namespace asio = boost::asio;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Lines = std::vector<std::string>;

using tarnwick_test::RecordingSender;

// Built with the same serializer that RecordingSender uses, so the tests compare whole messages
// without spelling out the JSON.
std::string health(std::int64_t id, bool reachable) {
  return serialize_client_msg(client::ResourceHealth{id, reachable});
}

// Each case replays its runs in order against one state. For {true, false, false, true, true} the
// first success logs up, the second failure in a row logs down, and the two successes after that
// are one short of the three needed to log up again.
TEST(ResourceHealth, OnlyChangesOfTheSmoothedStateAreReported) {
  const std::string up = "[tarnwick] health check: Resource 7 is reachable";
  const std::string down = "[tarnwick] health check: Resource 7 is UNREACHABLE from this router";
  const struct {
    const char* name;
    std::vector<bool> runs;
    Lines lines;  // one per reported change, in order
  } cases[] = {
      {"first success: up at once", {true}, {up}},
      {"one failure, then success: only the success is reported", {false, true}, {up}},
      {"two failures from unknown", {false, false}, {down}},
      {"a single failure of a reachable resource is ignored", {true, false, true}, {up}},
      {"back up only after three good runs", {true, false, false, true, true}, {up, down}},
      {"third good run", {true, false, false, true, true, true}, {up, down, up}},
      {"failing on while down says nothing", {false, false, false, false}, {down}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context ioc;
    // New for each case, so no streak or reported state carries over. Resource 7 has to be listed
    // here, since results for unlisted resources are skipped.
    ControlSessionState state;
    state.health_checks = {Check{7, "10.1.0.7", std::nullopt}};
    RecordingSender sender;
    Lines lines;
    const auto log = [&lines](std::string_view line) { lines.emplace_back(line); };
    for (const bool reachable : c.runs) {
      const HealthRun run{{7, reachable}};
      ASSERT_TRUE(tarnwick_test::run_to_end(ioc, report_health(run, state, sender, log)));
    }
    EXPECT_EQ(lines, c.lines);
    // Stops the case on a mismatch, because the loop below indexes sent by the positions in
    // c.lines.
    ASSERT_EQ(sender.sent.size(), c.lines.size());
    for (std::size_t i = 0; i < c.lines.size(); ++i) {
      EXPECT_EQ(sender.sent[i], health(7, c.lines[i] == up));
    }
  }
}

TEST(ResourceHealth, UnlistedResultsAreSkippedAndAFailedSendDropsTheRest) {
  asio::io_context ioc;
  ControlSessionState state;
  state.health_checks = {Check{1, "10.1.0.1", 22}, Check{2, "10.1.0.2", std::nullopt}};
  RecordingSender sender;
  const std::function<void(std::string_view)> quiet = [](std::string_view) {};
  // Resource 9 is not among the checks and comes first, so the run must carry on past it. One run
  // is enough for two messages, as a first success is reported at once.
  const HealthRun run{{9, true}, {1, true}, {2, true}};
  ASSERT_TRUE(tarnwick_test::run_to_end(ioc, report_health(run, state, sender, quiet)));
  EXPECT_THAT(sender.sent, ElementsAre(health(1, true), health(2, true)));
  EXPECT_FALSE(state.health_state.contains(9));

  // In the first state both resources are already up, so the same run would send nothing and the
  // prepared failure would never be met.
  ControlSessionState fresh;
  fresh.health_checks = state.health_checks;
  sender.sent.clear();
  // Only one send fails, since the sender clears this text as it uses it. A second attempt would
  // be recorded, so an empty list shows that resource 2 was not tried.
  sender.fail_next = "Broken pipe";
  const auto failed = tarnwick_test::run_to_end(ioc, report_health(run, fresh, sender, quiet));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Broken pipe");
  EXPECT_THAT(sender.sent, IsEmpty());
  EXPECT_FALSE(fresh.health_state.contains(2));  // the rest of the run was dropped
}

// A ping that gets no thread to run on (its user's thread limit reached) counts as a failed
// probe once its time is up, so that its run, and every run after it, still ends.
TEST(ResourceHealth, APingWithoutAThreadFailsWithinItsTime) {
  // The thread limit counts all threads of a user and does not bind root, hence a separate
  // unprivileged user.
  constexpr std::uint32_t kThreadLimitedUser = 64982;
  const std::string text = tarnwick_test::run_as_user(kThreadLimitedUser, [] {
    ::alarm(60);  // a probe waiting for good ends the child, and its empty answer the test
    rlimit one{};
    if (::getrlimit(RLIMIT_NPROC, &one) != 0) return std::string("no limit");
    // Only the soft limit changes; the hard one stays as read.
    one.rlim_cur = 1;  // this process's own thread
    if (::setrlimit(RLIMIT_NPROC, &one) != 0) return std::string("no limit");
    asio::io_context ioc;
    const bool reachable =
        tarnwick_test::run_to_end(ioc, probe_resource({9, "127.0.0.1", std::nullopt}));
    return std::string(reachable ? "reachable" : "unreachable");
  });
  EXPECT_EQ(text, "unreachable");
}

TEST(ResourceHealth, ProbesOnLoopback) {
  asio::io_context ioc;
  // Port 0 lets the system pick a free port. The system completes connections to a listening
  // socket by itself, so no accept call is needed.
  asio::ip::tcp::acceptor listening(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  const std::uint16_t open_port = listening.local_endpoint().port();
  std::uint16_t closed_port = 0;
  {
    // Closed at the end of the block, which leaves a port number with no listener behind it.
    asio::ip::tcp::acceptor gone(ioc, {asio::ip::make_address("127.0.0.1"), 0});
    closed_port = gone.local_endpoint().port();
  }
  const struct {
    const char* name;
    Check check;
    bool reachable;
  } cases[] = {
      {"a port that accepts", {1, "127.0.0.1", open_port}, true},
      {"a port that refuses", {2, "127.0.0.1", closed_port}, false},
      {"a name is never probed", {3, "localhost", open_port}, false},
      {"an IPv6 address is never probed", {4, "::1", open_port}, false},
      {"a prefix is never probed", {5, "127.0.0.0/8", std::nullopt}, false},
      {"ping without a port", {6, "127.0.0.1", std::nullopt}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tarnwick_test::run_to_end(ioc, probe_resource(c.check)), c.reachable) << c.name;
  }

  // A whole run hands its results over in the order of the checks.
  auto queue = std::make_shared<ResultQueue<HealthRun>>([] {});
  std::vector<Check> checks;
  for (const auto& c : cases) checks.push_back(c.check);
  ASSERT_TRUE(spawn_health_checks(ioc.get_executor(), checks, ResultSender<HealthRun>(queue)));
  EXPECT_FALSE(spawn_health_checks(ioc.get_executor(), {}, ResultSender<HealthRun>(queue)));
  // An io_context that has run out of work stays stopped, and run() would return at once without
  // this.
  ioc.restart();
  ioc.run();
  auto run = queue->queue.try_pop();
  ASSERT_TRUE(run.has_value());
  ASSERT_EQ(run->size(), checks.size());
  // Results are matched by position: the second must be resource 2, unreachable, however long each
  // probe took.
  for (std::size_t i = 0; i < checks.size(); ++i) {
    EXPECT_EQ((*run)[i].resource_id, cases[i].check.resource_id);
    EXPECT_EQ((*run)[i].reachable, cases[i].reachable) << cases[i].name;
  }
}

}  // namespace
}  // namespace tarnwick_core
