/*
 * Checks the path from a resource's name to the address list that is sent out. Resolver answers
 * are filtered first, then a run looks up a list of names and puts one item with an entry per name
 * on a queue, and last a run is reported by sending the lists that changed. The tests drive the
 * coroutines to their end on a local io_context, with scripted lookups except in the test of the
 * system resolver. Log lines are compared word for word, so new wording in the log needs new
 * wording here.
 */
#include "config_agent/resource_names.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "config_agent/recording_sender.hpp"
#include "control_msg/client_msg.hpp"
#include "support/coro.hpp"

namespace tarnwick_core {
namespace {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Lines = std::vector<std::string>;
using namespace std::chrono_literals;

using tarnwick_test::RecordingSender;

std::vector<ip::address> addresses(const std::vector<std::string>& texts) {
  std::vector<ip::address> out;
  for (const auto& t : texts) out.push_back(ip::make_address(t));
  return out;
}

// Builds the expected message with the serializer itself, so the tests that use it check which
// lists are sent and in what order, not the message format.
std::string sent(std::int64_t id, std::vector<std::string> list) {
  return serialize_client_msg(client::ResourceAddresses{id, std::move(list)});
}

TEST(ResourceNames, UsableAddresses) {
  const struct {
    const char* what;
    std::vector<std::string> answers;
    std::vector<std::string> kept;
  } cases[] = {
      {"loopback only", {"127.0.0.1", "::1"}, {}},
      {"excluded ranges",
       {"0.0.0.0", "127.9.9.9", "169.254.1.1", "224.0.0.1", "239.255.255.255", "255.255.255.255",
        "10.0.0.1"},
       {"10.0.0.1"}},
      {"240/4 passes but broadcast not",
       {"240.0.0.1", "255.255.255.254"},
       {"240.0.0.1", "255.255.255.254"}},
      {"IPv6 skipped, order kept, repeats once",
       {"2001:db8::1", "192.0.2.2", "192.0.2.1", "192.0.2.2"},
       {"192.0.2.2", "192.0.2.1"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(usable_addresses(addresses(c.answers)), c.kept) << c.what;
  }
  // At most eight addresses are kept: of the twelve usable ones .1 to .12, the result is .1 to .8
  // in the given order.
  std::vector<std::string> twelve;
  for (int i = 1; i <= 12; ++i) twelve.push_back("198.51.100." + std::to_string(i));
  const auto first_eight = std::vector<std::string>(twelve.begin(), twelve.begin() + 8);
  EXPECT_EQ(usable_addresses(addresses(twelve)), first_eight);
}

// A lookup of names from a table; "slow" answers only after a minute, slower than any limit.
// The limit leaves the other names ample time on a busy machine under the sanitizers.
NameLookup table_lookup() {
  NameLookup lookup;
  lookup.limit = 2s;
  // The limit passed as second argument is ignored here, so the code that calls the lookup has to
  // enforce it. The name comes by value and so lives in the coroutine's own frame across the wait.
  lookup.lookup = [](std::string name,
                     std::chrono::milliseconds) -> asio::awaitable<resolver::Answer> {
    if (name == "slow.example") {
      asio::steady_timer late(co_await asio::this_coro::executor, 60s);
      co_await late.async_wait(asio::use_awaitable);
      co_return resolver::Answer::found(addresses({"192.0.2.9"}));
    }
    if (name == "db.example")
      co_return resolver::Answer::found(addresses({"192.0.2.1", "::1", "192.0.2.2"}));
    if (name == "dead.example" || name == "given-up.example") {
      // Silent name servers: the limit runs out, or their tries end a second in.
      resolver::Answer none = resolver::Answer::failed(resolver::Failure::kNoAnswer);
      // Nothing really waits here; the reported time alone decides the log line. With a limit of
      // 2s, a wait of 2s counts as the limit running out and 1s as an ordinary failure.
      none.waited = name == "dead.example" ? 2s : 1s;
      co_return none;
    }
    co_return resolver::Answer::failed(resolver::Failure::kNoSuchName);
  };
  return lookup;
}

// The whole run arrives as one queue item holding five entries, and a failed name has an entry
// with an empty list rather than none. Entries keep the order asked, so the slow name stays second
// although others end sooner. The log lines are compared in any order because the lookups end at
// different times.
TEST(ResourceNames, ARunResolvesEveryNameAndLogsFailures) {
  asio::io_context ioc;
  auto queue = std::make_shared<ResultQueue<NameRun>>([] {});
  Lines lines;
  const auto log = [&](std::string_view line) { lines.emplace_back(line); };
  const std::vector<ResourceName> names{{1, "db.example"},
                                        {2, "slow.example"},
                                        {3, "gone.example"},
                                        {4, "dead.example"},
                                        {5, "given-up.example"}};
  tarnwick_test::run_to_end(
      ioc, resolve_resource_names(names, ResultSender<NameRun>(queue), table_lookup(), log));
  auto run = queue->queue.try_pop();
  ASSERT_TRUE(run);
  ASSERT_EQ(run->size(), 5u);
  EXPECT_EQ((*run)[0].resource_id, 1);
  EXPECT_THAT((*run)[0].addresses, ElementsAre("192.0.2.1", "192.0.2.2"));
  EXPECT_EQ((*run)[1].resource_id, 2);
  EXPECT_THAT((*run)[1].addresses, IsEmpty());
  EXPECT_THAT((*run)[2].addresses, IsEmpty());
  EXPECT_THAT((*run)[3].addresses, IsEmpty());
  // The lookup's own time-out reads as the limit running out; name servers that gave up
  // sooner do not.
  EXPECT_THAT(lines, ::testing::UnorderedElementsAre(
                         "[tarnwick] resource dns: 'slow.example' took longer than 2s to resolve - "
                         "leaving its addresses alone",
                         "[tarnwick] resource dns: 'dead.example' took longer than 2s to resolve - "
                         "leaving its addresses alone",
                         "[tarnwick] resource dns: 'gone.example' did not resolve (the name does "
                         "not exist) - leaving its addresses alone",
                         "[tarnwick] resource dns: 'given-up.example' did not resolve (no name "
                         "server answered in time) - leaving its addresses alone"));
}

// Every name of a run is looked up at once, each within its own limit: eight lookups that
// each answer only once all eight have started finish together, and none is reported late.
TEST(ResourceNames, EveryNameOfARunIsLookedUpAtOnce) {
  constexpr int kNames = 8;
  // Shared by all copies of the lookup. The plain int has no lock, so the lookups have to run on
  // one thread.
  auto started = std::make_shared<int>(0);
  NameLookup lookup;
  lookup.limit = 5s;
  lookup.lookup = [started](std::string,
                            std::chrono::milliseconds) -> asio::awaitable<resolver::Answer> {
    ++*started;
    // Far beyond the limit, so that a lookup left waiting shows as late rather than hanging.
    asio::steady_timer tick(co_await asio::this_coro::executor);
    // 3000 ticks of 10ms make at least 30s against a limit of 5s. If lookups ran one after
    // another, the first would see a count of 1 until its limit cut it off, and its empty list and
    // log line would fail the checks below.
    for (int i = 0; i < 3000 && *started < kNames; ++i) {
      tick.expires_after(10ms);
      co_await tick.async_wait(asio::use_awaitable);
    }
    if (*started < kNames) co_return resolver::Answer::failed(resolver::Failure::kOther, "alone");
    co_return resolver::Answer::found(addresses({"192.0.2.1"}));
  };
  asio::io_context ioc;
  auto queue = std::make_shared<ResultQueue<NameRun>>([] {});
  Lines lines;
  const auto log = [&](std::string_view line) { lines.emplace_back(line); };
  std::vector<ResourceName> names;
  for (int i = 0; i < kNames; ++i) names.push_back({i, "slow" + std::to_string(i) + ".example"});
  tarnwick_test::run_to_end(
      ioc, resolve_resource_names(names, ResultSender<NameRun>(queue), lookup, log));
  auto run = queue->queue.try_pop();
  ASSERT_TRUE(run);
  ASSERT_EQ(run->size(), static_cast<std::size_t>(kNames));
  for (const NameResult& r : *run) EXPECT_THAT(r.addresses, ElementsAre("192.0.2.1"));
  EXPECT_THAT(lines, IsEmpty());
}

TEST(ResourceNames, TheSystemResolverAnswersLiteralsAndHostsFileNames) {
  asio::io_context ioc;
  const auto quiet = [](std::string_view) {};
  const NameLookup system = system_name_lookup();
  const auto literal =
      tarnwick_test::run_to_end(ioc, resolve_resource_name({7, "192.0.2.77"}, system, quiet));
  EXPECT_THAT(literal.addresses, ElementsAre("192.0.2.77"));
  // localhost resolves, but only to loopback: nothing to report.
  const auto local =
      tarnwick_test::run_to_end(ioc, resolve_resource_name({8, "localhost"}, system, quiet));
  EXPECT_THAT(local.addresses, IsEmpty());
}

// The steps share one state and build on each other: a report is compared with what the earlier
// ones left in sent_addresses, so their order matters.
TEST(ResourceNames, OnlyListedChangedNonEmptyListsAreSent) {
  asio::io_context ioc;
  RecordingSender sender;
  ControlSessionState state;
  state.resource_names = {{1, "a.example"}, {2, "b.example"}};
  Lines lines;
  const auto log = [&](std::string_view line) { lines.emplace_back(line); };
  // Of three entries only Resource 1 is sent: 2 is listed but has no addresses, and 9 has
  // addresses but is not in resource_names.
  const NameRun first{{1, {"192.0.2.1", "192.0.2.2"}}, {2, {}}, {9, {"192.0.2.9"}}};
  ASSERT_TRUE(tarnwick_test::run_to_end(ioc, report_addresses(first, state, sender, log)));
  EXPECT_THAT(sender.sent, ElementsAre(sent(1, {"192.0.2.1", "192.0.2.2"})));
  EXPECT_THAT(lines, ElementsAre("[tarnwick] resource dns: Resource 1 resolves to [\"192.0.2.1\", "
                                 "\"192.0.2.2\"]"));
  // The same list again: nothing. The same addresses in another order: sent again.
  ASSERT_TRUE(tarnwick_test::run_to_end(ioc, report_addresses(first, state, sender, log)));
  EXPECT_EQ(sender.sent.size(), 1u);
  const NameRun reordered{{1, {"192.0.2.2", "192.0.2.1"}}};
  ASSERT_TRUE(tarnwick_test::run_to_end(ioc, report_addresses(reordered, state, sender, log)));
  EXPECT_EQ(sender.sent.back(), sent(1, {"192.0.2.2", "192.0.2.1"}));
  // A failed send is the error, drops the rest, and remembers nothing.
  sender.fail_next = "broken pipe";
  const NameRun two{{1, {"192.0.2.3"}}, {2, {"192.0.2.4"}}};
  const auto failed = tarnwick_test::run_to_end(ioc, report_addresses(two, state, sender, log));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "broken pipe");
  EXPECT_EQ(state.sent_addresses.at(1), (std::vector<std::string>{"192.0.2.2", "192.0.2.1"}));
  EXPECT_FALSE(state.sent_addresses.contains(2));
}

}  // namespace
}  // namespace tarnwick_core
