/*
 * Checks which ip commands, log lines and journal entries route changes lead to, with a fake host
 * that records them instead of touching the system. Each Harness ties such a host to an underlay
 * context, and its add and remove run the route coroutines to their end, so a test can compare the
 * recordings right after the call. Failures and outputs are planted under the exact text of a
 * command before the call that runs it, and clear() separates the recordings of one phase from the
 * next. Single routes and the exit node show up as commands, while a RouteBatch shows up as one
 * text with a line per route.
 */
#include "os_routes/routes.hpp"

#include <gmock/gmock.h>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "os_routes/route_batch.hpp"
#include "support/coro.hpp"
#include "support/fake_host_network.hpp"

namespace tarnwick_core::os_routes {
namespace {

namespace asio = boost::asio;
using Lines = std::vector<std::string>;
using tarnwick_test::FakeHostNetwork;
using underlay::UnderlayContext;

IpNetwork net(const char* address, unsigned length) {
  return *IpNetwork::make(asio::ip::make_address(address), length);
}

// The member initialisers at the bottom run before the constructor's body, so the host exists when
// the body fills it and hands it to the context.
struct Harness {
  Harness() {
    // The tunnel's 9 comes back as "metric 9" in the expected exit-node commands, so the two have
    // to change together.
    host->indexes = {{"eth0", 2}, {"utun7", 9}};
    host->default_route_output =
        R"([{"dst":"default","gateway":"192.168.1.1","dev":"eth0","flags":[]}])";
    // No real socket is needed, since the fake writes binding down as a line among the commands.
    // The empty task takes the place of the leftover clean-up that the kernel test starts here.
    context = std::make_unique<UnderlayContext>(
        host, "utun7", underlay::underlay_socket([] { return -1; }),
        asio::ip::make_address("203.0.113.10"), runtime::Task{});
  }
  // Returns only when the coroutine has finished, so its commands and log lines are complete for
  // the checks that follow.
  void add(IpNetwork n) { tarnwick_test::run_to_end(ioc, add_os_route(*context, n, "utun7")); }
  void remove(IpNetwork n) {
    tarnwick_test::run_to_end(ioc, remove_os_route(*context, n, "utun7"));
  }

  asio::io_context ioc;
  std::shared_ptr<FakeHostNetwork> host = std::make_shared<FakeHostNetwork>();
  std::unique_ptr<UnderlayContext> context;
};

// The order protects the tunnel's own traffic: the socket is bound and the server's host route is
// in place before the tests' IPv4 halves, appended after this list, draw everything else into the
// tunnel. Each delete before an add clears an equal route with the same mark, which would
// otherwise make the add fail with "File exists".
const Lines kExitSetUp = {
    "ip -j -4 route show default",
    "bind eth0",
    "ip -4 route del 203.0.113.10/32 dev eth0 proto 147 metric 9",
    "ip -4 route add 203.0.113.10/32 via 192.168.1.1 dev eth0 proto 147 metric 9",
    "ip -6 route del unreachable ::/1 dev lo proto 147 metric 9",
    "ip -6 route add unreachable ::/1 dev lo proto 147 metric 9",
    "ip -6 route del unreachable 8000::/1 dev lo proto 147 metric 9",
    "ip -6 route add unreachable 8000::/1 dev lo proto 147 metric 9",
};
// Comes after the delete of the halves, so the server's host route and the binding are given up
// only once the halves no longer pull traffic into the tunnel.
const Lines kExitUndo = {
    "ip -6 route del unreachable ::/1 dev lo proto 147 metric 9",
    "ip -6 route del unreachable 8000::/1 dev lo proto 147 metric 9",
    "ip -4 route del 203.0.113.10/32 dev eth0 proto 147 metric 9",
    "unbind",
};

// Keeps the order of the parts and of the lines in them, because the command comparisons depend on
// order.
Lines join(std::initializer_list<Lines> parts) {
  Lines all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// Table of single networks that are not default routes: each must lead to exactly one command and
// one log line, and must leave the exit node alone.
TEST(OsRoutes, PlainNetworksGoIntoTheTunnel) {
  struct Case {
    const char* name;
    IpNetwork network;
    bool add;
    const char* failure;  // error text of the command, or null
    // Serves twice: as the command expected, and as the key under which the failure is planted.
    std::string command;
    std::string log;
  };
  const Case cases[] = {
      {"add IPv4", net("10.20.0.0", 16), true, nullptr,
       "ip -4 route add 10.20.0.0/16 dev utun7 proto 147",
       "[tarnwick] added OS route for 10.20.0.0/16 via utun7"},
      {"add IPv6", net("fd00:1::", 64), true, nullptr,
       "ip -6 route add fd00:1::/64 dev utun7 proto 147",
       "[tarnwick] added OS route for fd00:1::/64 via utun7"},
      {"add a host route", net("100.64.0.7", 32), true, nullptr,
       "ip -4 route add 100.64.0.7/32 dev utun7 proto 147",
       "[tarnwick] added OS route for 100.64.0.7/32 via utun7"},
      {"add refused", net("10.20.0.0", 16), true, "RTNETLINK answers: File exists",
       "ip -4 route add 10.20.0.0/16 dev utun7 proto 147",
       "[tarnwick] failed to add OS route for 10.20.0.0/16 via utun7: RTNETLINK answers: File "
       "exists"},
      // The kernel refuses a network with host bits; the log keeps the text as the server sent it.
      {"add with host bits", net("10.20.0.5", 16), true, nullptr,
       "ip -4 route add 10.20.0.0/16 dev utun7 proto 147",
       "[tarnwick] added OS route for 10.20.0.5/16 via utun7"},
      {"remove with host bits", net("fd00:1::9", 64), false, nullptr,
       "ip -6 route del fd00:1::/64 dev utun7 proto 147",
       "[tarnwick] removed OS route for fd00:1::9/64 via utun7"},
      {"remove IPv4", net("10.20.0.0", 16), false, nullptr,
       "ip -4 route del 10.20.0.0/16 dev utun7 proto 147",
       "[tarnwick] removed OS route for 10.20.0.0/16 via utun7"},
      {"remove IPv6", net("fd00:1::", 64), false, nullptr,
       "ip -6 route del fd00:1::/64 dev utun7 proto 147",
       "[tarnwick] removed OS route for fd00:1::/64 via utun7"},
      {"remove refused", net("fd00:1::", 64), false, "RTNETLINK answers: No such process",
       "ip -6 route del fd00:1::/64 dev utun7 proto 147",
       "[tarnwick] failed to remove OS route for fd00:1::/64 via utun7: RTNETLINK answers: No "
       "such process"},
  };
  for (const auto& c : cases) {
    // A fresh harness for each case, so neither recordings nor planted failures carry over.
    Harness h;
    if (c.failure != nullptr) h.host->failures[c.command] = c.failure;
    if (c.add) {
      h.add(c.network);
    } else {
      h.remove(c.network);
    }
    EXPECT_EQ(h.host->commands, Lines{c.command}) << c.name;
    EXPECT_EQ(h.host->logs, Lines{c.log}) << c.name;
    EXPECT_FALSE(h.context->exit_state.active) << c.name;
  }
}

TEST(OsRoutes, DefaultRouteSetsUpTheExitNodeAndSplitsTheIpv4Space) {
  Harness h;
  h.add(net("0.0.0.0", 0));
  EXPECT_EQ(h.host->commands, join({kExitSetUp,
                                    {"ip -4 route add 0.0.0.0/1 dev utun7 proto 147",
                                     "ip -4 route add 128.0.0.0/1 dev utun7 proto 147"}}));
  EXPECT_EQ(h.host->logs.back(), "[tarnwick] added exit-node split route via utun7");
  EXPECT_TRUE(h.context->exit_state.active);
  // Each change is in the journal before it is made; the split routes go with the device.
  EXPECT_EQ(h.host->journal, (Lines{"+ host route 203.0.113.10 via 192.168.1.1 dev eth0",
                                    "+ IPv6 block ::/1", "+ IPv6 block 8000::/1"}));

  // Drops the recordings of the set-up, so what follows shows the removal alone.
  h.host->clear();
  h.remove(net("0.0.0.0", 0));
  EXPECT_EQ(h.host->commands, join({{"ip -4 route del 0.0.0.0/1 dev utun7 proto 147",
                                     "ip -4 route del 128.0.0.0/1 dev utun7 proto 147"},
                                    kExitUndo}));
  EXPECT_EQ(h.host->logs.front(), "[tarnwick] removed exit-node split route via utun7");
  EXPECT_FALSE(h.context->exit_state.active);
  // The entries follow the order of the undo. Binding and unbinding the socket leave none, in
  // either direction.
  EXPECT_EQ(h.host->journal, (Lines{"- IPv6 block ::/1", "- IPv6 block 8000::/1",
                                    "- host route 203.0.113.10 via 192.168.1.1 dev eth0"}));
}

TEST(OsRoutes, Ipv4AndIpv6DefaultRoutesShareOneExitNode) {
  Harness h;
  h.add(net("0.0.0.0", 0));
  h.host->clear();
  h.add(net("::", 0));
  // The set-up for IPv4 already blocks the IPv6 halves, so the second family needs no further
  // command and only a log line says that it joined.
  EXPECT_TRUE(h.host->commands.empty());
  EXPECT_EQ(h.host->logs,
            Lines{"[tarnwick] exit node: ::/0 shares the exit-node split route via utun7"});

  // The same default route listed again (two exit peers) is not counted twice.
  h.host->clear();
  h.add(net("0.0.0.0", 0));
  EXPECT_TRUE(h.host->commands.empty());
  EXPECT_TRUE(h.host->logs.empty());

  // The first to go leaves the exit node in place, whichever family it is.
  h.remove(net("0.0.0.0", 0));
  EXPECT_TRUE(h.host->commands.empty());
  EXPECT_EQ(h.host->logs,
            Lines{"[tarnwick] exit node: 0.0.0.0/0 removed; the exit-node split route via utun7 "
                  "stays"});
  EXPECT_TRUE(h.context->exit_state.active);

  h.host->clear();
  h.remove(net("::", 0));
  EXPECT_EQ(h.host->commands, join({{"ip -4 route del 0.0.0.0/1 dev utun7 proto 147",
                                     "ip -4 route del 128.0.0.0/1 dev utun7 proto 147"},
                                    kExitUndo}));
  EXPECT_FALSE(h.context->exit_state.active);

  // And a later default route sets it all up again.
  h.host->clear();
  // The IPv6 default route alone gives the same commands as the IPv4 one, IPv4 halves included.
  h.add(net("::", 0));
  EXPECT_EQ(h.host->commands, join({kExitSetUp,
                                    {"ip -4 route add 0.0.0.0/1 dev utun7 proto 147",
                                     "ip -4 route add 128.0.0.0/1 dev utun7 proto 147"}}));
}

// When the first half is refused the second is not tried, since half a split would send only part
// of the traffic through the exit node.
TEST(OsRoutes, AFailedFirstHalfStopsTheSplitRoute) {
  Harness h;
  h.host->failures["ip -4 route add 0.0.0.0/1 dev utun7 proto 147"] =
      "RTNETLINK answers: File exists";
  h.add(net("0.0.0.0", 0));
  // The last command is a question, not a change: it looks up what holds the refused half, so that
  // the status can name it.
  EXPECT_EQ(h.host->commands, join({kExitSetUp,
                                    {"ip -4 route add 0.0.0.0/1 dev utun7 proto 147",
                                     "ip -j -4 route show exact 0.0.0.0/1"}}));
  EXPECT_EQ(h.host->logs.back(),
            "[tarnwick] failed to add exit-node split route via utun7: RTNETLINK answers: File "
            "exists");
  // Exactly one line may mention the split route, so the failure is not followed by a report of
  // success.
  EXPECT_EQ(std::count_if(h.host->logs.begin(), h.host->logs.end(),
                          [](const std::string& l) { return l.find("split route") != l.npos; }),
            1);
}

// An exit node whose routes could not be added carries nothing: the status says why, in words
// that name what holds the half; a later success or the exit node's removal clears it.
TEST(OsRoutes, AnExitNodeWhoseRoutesCannotBeAddedSaysWhy) {
  const struct {
    const char* name;
    const char* failing;  // the add that fails
    const char* error;
    const char* holder;  // what `ip -j -4 route show exact` of the failed half says
    const char* said;
  } cases[] = {
      {"another tunnel holds them", "ip -4 route add 0.0.0.0/1 dev utun7 proto 147",
       "RTNETLINK answers: File exists",
       R"([{"dst":"0.0.0.0/1","dev":"utun3","protocol":"147","scope":"link","flags":[]}])",
       "The exit node is not in use: another tunnel on this computer holds the exit routes "
       "(through utun3)."},
      {"the host's own route is in the way", "ip -4 route add 128.0.0.0/1 dev utun7 proto 147",
       "RTNETLINK answers: File exists",
       R"([{"dst":"128.0.0.0/1","dev":"wg0","protocol":"boot","scope":"link","flags":[]}])",
       "The exit node is not in use: this computer already has a route for 128.0.0.0/1 "
       "(through wg0)."},
      {"gone again when looked at", "ip -4 route add 0.0.0.0/1 dev utun7 proto 147",
       "RTNETLINK answers: File exists", "[]",
       "The exit node is not in use: its routes could not be added: RTNETLINK answers: File "
       "exists"},
      {"another failure", "ip -4 route add 0.0.0.0/1 dev utun7 proto 147",
       "RTNETLINK answers: Operation not permitted", "[]",
       "The exit node is not in use: its routes could not be added: RTNETLINK answers: "
       "Operation not permitted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.host->failures[c.failing] = c.error;
    const std::string failing = c.failing;
    const std::size_t from = std::string("ip -4 route add ").size();
    const std::string half = failing.substr(from, failing.find(" dev") - from);
    h.host->outputs["ip -j -4 route show exact " + half] = c.holder;
    h.add(net("0.0.0.0", 0));
    EXPECT_EQ(h.context->exit_failure(), std::optional<std::string>(c.said));
    // Removing the default route has to clear the message even though its halves never all went
    // in.
    h.remove(net("0.0.0.0", 0));
    EXPECT_EQ(h.context->exit_failure(), std::nullopt);
    // Back once the halves are free: it works, and nothing is said.
    h.host->failures.clear();
    h.add(net("0.0.0.0", 0));
    EXPECT_EQ(h.context->exit_failure(), std::nullopt);
  }
}

// The delete of the first half fails, so the second is not tried, but the undo still runs in full.
// Otherwise the IPv6 blocks, the server's host route and the socket's binding would outlive the
// exit node.
TEST(OsRoutes, RemovingTheDefaultRouteUndoesTheExitNodeEvenWhenADeleteFails) {
  Harness h;
  h.add(net("0.0.0.0", 0));
  h.host->clear();
  h.host->failures["ip -4 route del 0.0.0.0/1 dev utun7 proto 147"] =
      "RTNETLINK answers: No such process";
  h.remove(net("0.0.0.0", 0));
  EXPECT_EQ(h.host->commands, join({{"ip -4 route del 0.0.0.0/1 dev utun7 proto 147"}, kExitUndo}));
  EXPECT_EQ(h.host->logs.front(),
            "[tarnwick] failed to remove exit-node split route via utun7: RTNETLINK answers: No "
            "such process");
  EXPECT_FALSE(h.context->exit_state.active);
}

// The result maps a line number of the batch, counted from 1, to the error text printed ahead of
// its "Command failed -:N".
TEST(RouteBatch, LineErrorsAreReadOffTheToolsStandardError) {
  using Errors = std::map<std::size_t, std::string>;
  struct Case {
    const char* name;
    const char* standard_error;
    Errors expected;
  };
  const Case cases[] = {
      {"one failed line",
       "RTNETLINK answers: File exists\nCommand failed -:2",
       {{2, "RTNETLINK answers: File exists"}}},
      {"several, each with its own message",
       "RTNETLINK answers: File exists\nCommand failed -:1\nCannot find device \"x\"\nCommand "
       "failed -:5\n",
       {{1, "RTNETLINK answers: File exists"}, {5, "Cannot find device \"x\""}}},
      {"a message of two lines",
       "Error: one\nhint: two\nCommand failed -:3",
       {{3, "Error: one\nhint: two"}}},
      {"a failed line without a message", "Command failed -:4", {{4, ""}}},
      {"no line named: the tool itself failed", "No such file or directory", {}},
      {"not a line number", "oops\nCommand failed -:x\nCommand failed -:0", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(batch_line_errors(c.standard_error), c.expected);
  }
}

TEST(RouteBatch, OneProgramForAllRoutesAndALineEachInTheLog) {
  Harness h;
  // The failure is planted under the form of a single command, with "ip -4" in front, although the
  // batch's own line does not carry that part.
  h.host->failures["ip -4 route add 10.31.0.0/16 dev utun7 proto 147"] =
      "RTNETLINK answers: File exists";
  RouteBatch batch;
  batch.add(net("10.30.0.0", 16));
  batch.add(net("10.31.0.0", 16));
  batch.remove(net("fd00:1::", 64));
  batch.add(net("10.32.1.7", 24));
  tarnwick_test::run_to_end(h.ioc, batch.run(*h.host, "utun7"));
  EXPECT_TRUE(batch.empty());
  EXPECT_THAT(
      h.host->batches,
      ::testing::ElementsAre("route add 10.30.0.0/16 dev utun7 proto 147\nroute add "
                             "10.31.0.0/16 dev utun7 proto 147\nroute del fd00:1::/64 dev "
                             "utun7 proto 147\nroute add 10.32.1.0/24 dev utun7 proto 147\n"));
  EXPECT_EQ(h.host->logs,
            (Lines{"[tarnwick] added OS route for 10.30.0.0/16 via utun7",
                   "[tarnwick] failed to add OS route for 10.31.0.0/16 via utun7: RTNETLINK "
                   "answers: File exists",
                   "[tarnwick] removed OS route for fd00:1::/64 via utun7",
                   "[tarnwick] added OS route for 10.32.1.7/24 via utun7"}));
  // Routes through the device go with it: the journal does not keep them.
  EXPECT_TRUE(h.host->journal.empty());

  // Nothing queued: no program at all.
  h.host->clear();
  tarnwick_test::run_to_end(h.ioc, batch.run(*h.host, "utun7"));
  EXPECT_TRUE(h.host->batches.empty());

  // The tool did not run: no route is in place, each is logged as failed with its error.
  h.host->batch_failure = "No such file or directory";
  batch.add(net("10.30.0.0", 16));
  batch.remove(net("10.31.0.0", 16));
  tarnwick_test::run_to_end(h.ioc, batch.run(*h.host, "utun7"));
  EXPECT_EQ(h.host->logs,
            (Lines{"[tarnwick] failed to add OS route for 10.30.0.0/16 via utun7: No such file or "
                   "directory",
                   "[tarnwick] failed to remove OS route for 10.31.0.0/16 via utun7: No such file "
                   "or directory"}));
}

// A device name can come back on another tunnel: once the tunnel's device is gone, or its name
// is another device's, the tunnel changes no route through the name (a delete would take the
// other tunnel's), and each route says why.
TEST(RouteBatch, RoutesGoThroughTheTunnelsDeviceOnlyWhileItHasItsIndex) {
  const struct {
    const char* name;
    // The tunnel's own index is 9, so 9 means the name is still its own, 12 means another device
    // has taken it.
    std::optional<unsigned> now;  // utun7's index now; none: gone
    const char* why;              // none: the routes are changed
  } cases[] = {
      {"its own device", 9u, nullptr},
      {"its name on another device", 12u, "utun7 is another device now (index 12, not 9)"},
      {"the device gone", std::nullopt, "the device utun7 is gone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    // The harness built its context while utun7 still had index 9; only now does the name move or
    // vanish.
    if (c.now) {
      h.host->indexes["utun7"] = *c.now;
    } else {
      h.host->indexes.erase("utun7");
    }
    RouteBatch batch;
    batch.remove(net("10.30.0.0", 16));
    // The batch is told the expected index as its last argument, whereas the adds below pass only
    // the context and the name.
    tarnwick_test::run_to_end(h.ioc, batch.run(*h.host, "utun7", 9));
    h.add(net("10.31.0.0", 16));
    h.add(net("0.0.0.0", 0));
    // With the device unchanged, the batch reaches the tool and its route is logged as removed;
    // the checks further down are for refusals only.
    if (c.why == nullptr) {
      EXPECT_EQ(h.host->batches.size(), 1u);
      EXPECT_EQ(h.host->logs.front(), "[tarnwick] removed OS route for 10.30.0.0/16 via utun7");
      continue;
    }
    const std::string why = c.why;
    EXPECT_TRUE(h.host->batches.empty());
    // Counts only commands that name the tunnel's device, so commands for eth0 or lo do not matter
    // to this check.
    EXPECT_EQ(std::count_if(h.host->commands.begin(), h.host->commands.end(),
                            [](const std::string& command) {
                              return command.find(" dev utun7") != std::string::npos;
                            }),
              0);
    EXPECT_EQ(h.host->logs.front(),
              "[tarnwick] failed to remove OS route for 10.30.0.0/16 via utun7: " + why);
    // The lines come in the order of the calls: the batch first, the single network second, and
    // the exit node's refusal at the very end.
    EXPECT_EQ(h.host->logs[1],
              "[tarnwick] failed to add OS route for 10.31.0.0/16 via utun7: " + why);
    EXPECT_EQ(h.host->logs.back(),
              "[tarnwick] failed to add exit-node split route via utun7: " + why);
  }
}

}  // namespace
}  // namespace tarnwick_core::os_routes
