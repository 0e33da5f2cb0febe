/*
 * Checks how the host's network is switched over to an exit node and back, by comparing the exact
 * commands and log lines that a fake host records. The tests feed routing-tool output into the
 * code, run its coroutines to the end on an io_context and compare whole command lists, so the
 * order of steps is part of what they fix. A set-up finds the physical default route, binds the
 * tunnel socket to it, pins the hosts that must bypass the tunnel and blocks IPv6. An undo takes
 * these steps back in reverse, relying on the route and pins kept in exit_state. Other tests cover
 * route parsing, relay pins, rebinding and blocks left by an earlier run.
 */
#include "underlay/exit_state.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/coro.hpp"
#include "support/fake_host_network.hpp"

namespace tarnwick_core::underlay {
namespace {

namespace asio = boost::asio;
using Lines = std::vector<std::string>;
using tarnwick_test::FakeHostNetwork;
using tarnwick_test::run_to_end;

// Harness starts with this output, so a test that sets no other route expects eth0 and this
// gateway in its commands.
constexpr const char* kEthDefault =
    R"([{"dst":"default","gateway":"192.168.1.1","dev":"eth0","protocol":"dhcp","flags":[]}])";
// Without a gateway field the route counts as on-link, and pin commands then carry no "via" part.
constexpr const char* kOnLinkDefault =
    R"([{"dst":"default","dev":"eth0","scope":"link","flags":[]}])";

// Two /1 halves cover the whole IPv6 space, yet each is more specific than a default route and so
// wins over it. Each add follows a delete of the same route, since adding a route that already
// exists fails. Metric 9 is the index Harness gives to utun7.
const Lines kBlockIpv6 = {
    "ip -6 route del unreachable ::/1 dev lo proto 147 metric 9",
    "ip -6 route add unreachable ::/1 dev lo proto 147 metric 9",
    "ip -6 route del unreachable 8000::/1 dev lo proto 147 metric 9",
    "ip -6 route add unreachable 8000::/1 dev lo proto 147 metric 9",
};
// An undo issues both deletions even if the set-up added only one half or none.
const Lines kUnblockIpv6 = {
    "ip -6 route del unreachable ::/1 dev lo proto 147 metric 9",
    "ip -6 route del unreachable 8000::/1 dev lo proto 147 metric 9",
};

// Flattens the parts in order, so an expectation can mix braced lists with the shared IPv6
// constants.
Lines join(std::initializer_list<Lines> parts) {
  Lines all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// A fresh context on its own fake host with a working eth0 default route. The host is shared with
// the context, so a test can change outputs and failures between runs and then read what was
// recorded.
struct Harness {
  explicit Harness(std::optional<asio::ip::address> server = asio::ip::make_address("203.0.113.10"),
                   runtime::Task leftover = {}) {
    // These indexes show up in the expectations: eth0 is displayed as "eth0 (#2)", and utun7's 9
    // becomes the metric of the IPv6 block.
    host->indexes = {{"eth0", 2}, {"wlan0", 3}, {"utun7", 9}};
    host->default_route_output = kEthDefault;
    // No real socket exists, so the supplier returns -1; binding shows only as the fake's "bind"
    // and "unbind" entries.
    context = std::make_unique<UnderlayContext>(host, "utun7", underlay_socket([] { return -1; }),
                                                server, std::move(leftover));
  }
  // Returns once the coroutine has finished, so the checks that follow see its final state. Tests
  // call it several times on the same io_context.
  void run(asio::awaitable<void> body) { run_to_end(ioc, std::move(body)); }

  // Members are destroyed in reverse order, so the context goes before the host pointer and the
  // io_context.
  asio::io_context ioc;
  std::shared_ptr<FakeHostNetwork> host = std::make_shared<FakeHostNetwork>();
  std::unique_ptr<UnderlayContext> context;
};

// Entries are tried in listed order. One that is unreachable, belongs to the tunnel or has no dev
// is passed over, but an interface whose index cannot be found ends the search, even with a usable
// route after it.
TEST(ParseDefaultRoute, PicksTheFirstPlainDefaultRouteOfAnotherInterface) {
  struct Case {
    const char* name;
    std::string json;
    // Empty when no route may be found.
    std::optional<std::string> display;
  };
  // Two cases sit at the edge of the index rules. "17" is accepted although the table below has no
  // such name, while "4294967296" is 2^32, one more than 32 bits can hold, and must give no route
  // instead of wrapping to 0.
  const Case cases[] = {
      {"gateway route", kEthDefault, "eth0 (#2) via 192.168.1.1"},
      {"on-link route", kOnLinkDefault, "eth0 (#2) on-link"},
      {"an unreachable default is no route out",
       R"([{"type":"unreachable","dst":"default","dev":"lo","flags":[]},
           {"dst":"default","gateway":"192.168.1.1","dev":"eth0","flags":[]}])",
       "eth0 (#2) via 192.168.1.1"},
      {"the tunnel's own default is skipped",
       R"([{"dst":"default","dev":"utun7","flags":[]},
           {"dst":"default","gateway":"10.0.0.1","dev":"wlan0","metric":600,"flags":[]}])",
       "wlan0 (#3) via 10.0.0.1"},
      {"a multipath route without dev is skipped",
       R"([{"dst":"default","nexthops":[{"gateway":"10.0.0.1","dev":"eth0"}]},
           {"dst":"default","gateway":"10.0.0.2","dev":"wlan0"}])",
       "wlan0 (#3) via 10.0.0.2"},
      {"an all-digit name is its own index", R"([{"dst":"default","dev":"17"}])",
       "17 (#17) on-link"},
      {"a gateway that is no IPv4 address",
       R"([{"dst":"default","gateway":"fe80::1","dev":"eth0"}])", "eth0 (#2) on-link"},
      {"an unknown interface ends the search",
       R"([{"dst":"default","gateway":"10.0.0.9","dev":"gone0"},
           {"dst":"default","gateway":"192.168.1.1","dev":"eth0"}])",
       std::nullopt},
      {"a name with a zero byte", R"([{"dst":"default","dev":"eth\u00000"}])", std::nullopt},
      {"only the tunnel", R"([{"dst":"default","dev":"utun7"}])", std::nullopt},
      {"no default route", "[]", std::nullopt},
      {"not JSON", "default via 192.168.1.1 dev eth0", std::nullopt},
      {"not an array", R"({"dst":"default","dev":"eth0"})", std::nullopt},
      {"an index beyond 32 bits", R"([{"dst":"default","dev":"4294967296"}])", std::nullopt},
  };
  FakeHostNetwork host;
  // utun7 is left out on purpose: its entries have to be skipped by name, because a lookup would
  // find it unknown and end the search.
  host.indexes = {{"eth0", 2}, {"wlan0", 3}};
  auto index = [&host](std::string_view name) { return host.interface_index(name); };
  for (const auto& c : cases) {
    const auto route = parse_default_route(c.json, "utun7", index);
    // Must be an ASSERT: it guarantees that c.display has a value whenever route has one, which
    // the dereference below depends on.
    ASSERT_EQ(route.has_value(), c.display.has_value()) << c.name;
    if (route) {
      EXPECT_EQ(to_string(*route), *c.display) << c.name;
    }
  }
}

TEST(DefaultRouteInterface, AsksTheRoutingToolAndGivesNoneWhenItFails) {
  Harness h;
  std::optional<UnderlayRoute> route;
  h.run(tarnwick_test::keep([&]() -> asio::awaitable<void> {
    route = co_await default_route_interface(*h.host, "utun7");
  }));
  EXPECT_EQ(h.host->commands, Lines{"ip -j -4 route show default"});
  ASSERT_TRUE(route);
  EXPECT_EQ(*route, (UnderlayRoute{"eth0", 2, asio::ip::make_address_v4("192.168.1.1")}));

  // Failures are keyed by the full command text, so a key that differs in one character would
  // leave the command succeeding.
  h.host->failures["ip -j -4 route show default"] = "Cannot run";
  // route still holds the first call's result, so finding it empty afterwards shows that the
  // failed query replaced it.
  h.run(tarnwick_test::keep([&]() -> asio::awaitable<void> {
    route = co_await default_route_interface(*h.host, "utun7");
  }));
  EXPECT_FALSE(route);
}

// Both route kinds go through set-up, repeated set-up, undo and repeated undo on one context, so
// each stage also checks the state left by the one before.
TEST(ExitNode, SetUpBindsPinsAndBlocksThenUndoReversesIt) {
  struct Case {
    const char* name;
    std::string default_route;
    // The delete names only prefix, device, protocol and metric, so it is the same for both kinds
    // of route; the gateway appears in the add alone.
    Lines pin;
    std::string shown;
  };
  const Case cases[] = {
      {"through a gateway",
       kEthDefault,
       {"ip -4 route del 203.0.113.10/32 dev eth0 proto 147 metric 9",
        "ip -4 route add 203.0.113.10/32 via 192.168.1.1 dev eth0 proto 147 metric 9"},
       "eth0 (#2) via 192.168.1.1"},
      {"on-link",
       kOnLinkDefault,
       {"ip -4 route del 203.0.113.10/32 dev eth0 proto 147 metric 9",
        "ip -4 route add 203.0.113.10/32 dev eth0 proto 147 metric 9"},
       "eth0 (#2) on-link"},
  };
  for (const auto& c : cases) {
    Harness h;
    h.host->default_route_output = c.default_route;
    h.run(setup_exit_node(*h.context));
    EXPECT_EQ(h.host->commands,
              join({{"ip -j -4 route show default", "bind eth0"}, c.pin, kBlockIpv6}))
        << c.name;
    EXPECT_EQ(h.host->logs,
              (Lines{"[tarnwick] exit node: tunnel socket bound to " + c.shown,
                     "[tarnwick] exit node: coordination server 203.0.113.10 pinned to " + c.shown,
                     "[tarnwick] exit node: IPv6 to the internet blocked, so applications fall "
                     "back to IPv4 through the exit node"}))
        << c.name;
    EXPECT_TRUE(h.context->exit_state.active);
    EXPECT_EQ(h.context->exit_state.pinned_hosts,
              std::vector{asio::ip::make_address_v4("203.0.113.10")});

    // Drops what the first set-up recorded; otherwise the check for an empty command list could
    // not hold.
    h.host->clear();
    // Not even the route query is repeated, so an active exit node keeps the route it found first.
    h.run(setup_exit_node(*h.context));
    EXPECT_TRUE(h.host->commands.empty()) << c.name << ": a second set-up does nothing";

    h.run(undo_exit_node(*h.context));
    EXPECT_EQ(h.host->commands,
              join({kUnblockIpv6,
                    {"ip -4 route del 203.0.113.10/32 dev eth0 proto 147 metric 9", "unbind"}}))
        << c.name;
    EXPECT_EQ(h.host->logs,
              (Lines{"[tarnwick] exit node: IPv6 unblocked",
                     "[tarnwick] exit node: tunnel socket released from the physical interface"}))
        << c.name;
    EXPECT_FALSE(h.context->exit_state.active);
    EXPECT_TRUE(h.context->exit_state.pinned_hosts.empty());
    // The stored route goes together with the pins, whose deletion takes its device from it.
    EXPECT_FALSE(h.context->exit_state.physical_route);

    h.host->clear();
    h.run(undo_exit_node(*h.context));
    EXPECT_TRUE(h.host->commands.empty()) << c.name << ": undoing twice does nothing";
  }
}

// The pin commands are "ip -4" routes with a /32 prefix, so an IPv6 server address is treated like
// a missing one. Binding and blocking go ahead in both cases.
TEST(ExitNode, OnlyAnIpv4ServerAddressIsPinned) {
  for (const auto& server :
       {std::optional<asio::ip::address>(asio::ip::make_address("2001:db8::1")),
        std::optional<asio::ip::address>()}) {
    Harness h(server);
    h.run(setup_exit_node(*h.context));
    EXPECT_EQ(h.host->commands, join({{"ip -j -4 route show default", "bind eth0"}, kBlockIpv6}));
  }
}

// A missing route skips the bind and the pin but not the IPv6 block, and the set-up still counts
// as something to undo.
TEST(ExitNode, WithoutAPhysicalRouteNothingIsBoundOrReleased) {
  Harness h;
  h.host->default_route_output = "[]";
  h.run(setup_exit_node(*h.context));
  EXPECT_EQ(h.host->commands, join({{"ip -j -4 route show default"}, kBlockIpv6}));
  EXPECT_EQ(h.host->logs.at(0),
            "[tarnwick] exit node: no physical default route found - peers and the coordination "
            "server are unreachable until one appears");
  EXPECT_TRUE(h.context->exit_state.no_physical_route);

  // Pins without a bound route are forgotten without a command.
  h.context->exit_state.pinned_hosts.push_back(asio::ip::make_address_v4("198.51.100.7"));
  h.host->clear();
  h.run(undo_exit_node(*h.context));
  // No "unbind" and no pin deletion: both depend on a stored physical route, and the pin added by
  // hand does not change that.
  EXPECT_EQ(h.host->commands, kUnblockIpv6);
  EXPECT_EQ(h.host->logs, Lines{"[tarnwick] exit node: IPv6 unblocked"});
  EXPECT_FALSE(h.context->exit_state.no_physical_route);
  EXPECT_TRUE(h.context->exit_state.pinned_hosts.empty());
}

// Each step fails on its own, and the later steps must still run. Only the two block halves depend
// on each other.
TEST(ExitNode, FailuresAreLoggedAndTheSequenceGoesOn) {
  Harness h;
  h.host->bind_failure = "Operation not permitted";
  h.host->failures["ip -4 route add 203.0.113.10/32 via 192.168.1.1 dev eth0 proto 147 metric 9"] =
      "Error: Nexthop has invalid gateway.";
  h.host->failures["ip -6 route add unreachable ::/1 dev lo proto 147 metric 9"] =
      "RTNETLINK answers: Permission denied";
  h.run(setup_exit_node(*h.context));
  // The list stops at ::/1. Once the first half cannot be added, 8000::/1 is not tried.
  EXPECT_EQ(h.host->commands,
            (Lines{"ip -j -4 route show default", "bind eth0",
                   "ip -4 route del 203.0.113.10/32 dev eth0 proto 147 metric 9",
                   "ip -4 route add 203.0.113.10/32 via 192.168.1.1 dev eth0 proto 147 metric 9",
                   "ip -6 route del unreachable ::/1 dev lo proto 147 metric 9",
                   "ip -6 route add unreachable ::/1 dev lo proto 147 metric 9"}));
  EXPECT_EQ(h.host->logs,
            (Lines{"[tarnwick] exit node: could not bind the tunnel socket to eth0 (#2) via "
                   "192.168.1.1: Operation not permitted - peer traffic may loop into the tunnel",
                   "[tarnwick] exit node: could not pin coordination server 203.0.113.10 to eth0 "
                   "(#2) via 192.168.1.1: Error: Nexthop has invalid gateway. - it may become "
                   "unreachable",
                   "[tarnwick] exit node: could not block IPv6: RTNETLINK answers: Permission "
                   "denied - IPv6 traffic may bypass the exit node"}));
  EXPECT_TRUE(h.context->exit_state.active) << "a failed step leaves the exit node active";
  // A pin is recorded only after its add succeeded, so an undo does not try to delete a route that
  // was never made.
  EXPECT_TRUE(h.context->exit_state.pinned_hosts.empty());

  // The undo runs every step; block deletions that fail are expected and not reported.
  h.host->clear();
  // Two pins are put in by hand because the failed set-up left none. The first deletion fails,
  // which shows that the second is still tried.
  h.context->exit_state.pinned_hosts = {asio::ip::make_address_v4("198.51.100.7"),
                                        asio::ip::make_address_v4("198.51.100.8")};
  h.host->failures["ip -4 route del 198.51.100.7/32 dev eth0 proto 147 metric 9"] =
      "RTNETLINK answers: No such process";
  h.host->failures["ip -6 route del unreachable 8000::/1 dev lo proto 147 metric 9"] =
      "RTNETLINK answers: No such process";
  h.run(undo_exit_node(*h.context));
  // "unbind" is issued although the bind failed, since the route was stored all the same. Compare
  // the test without a physical route, where no release is tried.
  EXPECT_EQ(h.host->commands,
            join({kUnblockIpv6,
                  {"ip -4 route del 198.51.100.7/32 dev eth0 proto 147 metric 9",
                   "ip -4 route del 198.51.100.8/32 dev eth0 proto 147 metric 9", "unbind"}}));
  // bind_failure outlasts clear(), so the release fails with the same text as the bind did.
  EXPECT_EQ(h.host->logs,
            (Lines{"[tarnwick] exit node: IPv6 unblocked",
                   "[tarnwick] exit node: could not remove the bypass route for 198.51.100.7: "
                   "RTNETLINK answers: No such process",
                   "[tarnwick] exit node: could not release the tunnel socket's interface "
                   "binding: Operation not permitted"}));
}

// Both deletions are always tried, but a failed one is reported only if this run had added that
// half.
TEST(ExitNode, IPv6IsReportedUnblockedOnlyWhenItsBlockIsGone) {
  struct Case {
    const char* name;
    const char* failing_add;     // block route the set-up cannot add, or null
    const char* failing_delete;  // block route the undo cannot delete, or null
    std::string log;
  };
  const std::string unblocked = "[tarnwick] exit node: IPv6 unblocked";
  // In the third case ::/1 is added and 8000::/1 is not, so failing to delete the latter leaves
  // nothing of this run behind. In the last case the first add fails, the second is never tried,
  // and neither half can be missed.
  const Case cases[] = {
      {"both deleted", nullptr, nullptr, unblocked},
      {"a half this run added stays", nullptr,
       "ip -6 route del unreachable 8000::/1 dev lo proto 147 metric 9",
       "[tarnwick] exit node: could not unblock IPv6: RTNETLINK answers: Operation not "
       "permitted"},
      {"a half never added is not missed",
       "ip -6 route add unreachable 8000::/1 dev lo proto 147 metric 9",
       "ip -6 route del unreachable 8000::/1 dev lo proto 147 metric 9", unblocked},
      {"nothing was blocked", "ip -6 route add unreachable ::/1 dev lo proto 147 metric 9",
       "ip -6 route del unreachable ::/1 dev lo proto 147 metric 9", unblocked},
  };
  for (const auto& c : cases) {
    Harness h;
    if (c.failing_add != nullptr) h.host->failures[c.failing_add] = "RTNETLINK answers: Busy";
    h.run(setup_exit_node(*h.context));
    h.host->clear();
    // Set only after the set-up, which issues the same delete before its add and would otherwise
    // meet this failure too.
    if (c.failing_delete != nullptr) {
      h.host->failures[c.failing_delete] = "RTNETLINK answers: Operation not permitted";
    }
    h.run(undo_exit_node(*h.context));
    EXPECT_EQ(h.host->commands,
              join({kUnblockIpv6,
                    {"ip -4 route del 203.0.113.10/32 dev eth0 proto 147 metric 9", "unbind"}}))
        << c.name;
    // Unblocking is the first step of an undo, so its result is the first line logged.
    EXPECT_EQ(h.host->logs.at(0), c.log) << c.name;
    // Zero even when a half could not be deleted: the undo gives up its claim on the block either
    // way.
    EXPECT_EQ(h.context->exit_state.ipv6_block_routes, 0u) << c.name;
  }
}

// A relay host may become known before or during an active exit node. It is pinned by the set-up
// in the first case and at once in the second.
TEST(ExitNode, RelayHostIsPinnedOnceWhileActive) {
  Harness h;
  h.host->names["relay.example"] = asio::ip::make_address_v4("198.51.100.20");
  h.host->names["relay2.example"] = asio::ip::make_address_v4("198.51.100.21");

  // Before the exit node: only remembered, then pinned by the set-up.
  h.run(remember_relay_host(*h.context, "relay.example"));
  EXPECT_TRUE(h.host->commands.empty());
  h.run(setup_exit_node(*h.context));
  // The name is looked up during the set-up, after the bind and the server's pin, and before IPv6
  // is blocked.
  EXPECT_EQ(
      h.host->commands,
      join({{"ip -j -4 route show default", "bind eth0",
             "ip -4 route del 203.0.113.10/32 dev eth0 proto 147 metric 9",
             "ip -4 route add 203.0.113.10/32 via 192.168.1.1 dev eth0 proto 147 metric 9",
             "lookup relay.example", "ip -4 route del 198.51.100.20/32 dev eth0 proto 147 metric 9",
             "ip -4 route add 198.51.100.20/32 via 192.168.1.1 dev eth0 proto 147 metric 9"},
            kBlockIpv6}));
  // Entries 0 and 1 are the bind and the server's pin.
  EXPECT_EQ(h.host->logs.at(2),
            "[tarnwick] exit node: relay 198.51.100.20 pinned to eth0 (#2) via 192.168.1.1");

  h.host->clear();
  h.run(remember_relay_host(*h.context, "relay.example"));
  EXPECT_TRUE(h.host->commands.empty()) << "the same host again adds nothing";

  h.run(remember_relay_host(*h.context, "relay2.example"));
  // The pin uses the stored route, so no new route query appears.
  EXPECT_EQ(
      h.host->commands,
      (Lines{"lookup relay2.example",
             "ip -4 route del 198.51.100.21/32 dev eth0 proto 147 metric 9",
             "ip -4 route add 198.51.100.21/32 via 192.168.1.1 dev eth0 proto 147 metric 9"}));
  EXPECT_EQ(h.host->logs,
            Lines{"[tarnwick] exit node: relay 198.51.100.21 pinned to eth0 (#2) via 192.168.1.1"});

  // An address literal needs no lookup, and an address pinned already is not pinned again.
  h.host->clear();
  // This text differs from the remembered "relay2.example", so the same-host shortcut does not
  // apply; the address itself is found among the pins.
  h.run(remember_relay_host(*h.context, "198.51.100.21"));
  EXPECT_TRUE(h.host->commands.empty());
  EXPECT_EQ(*h.context->exit_state.relay_host, "198.51.100.21");

  // A host that does not resolve is remembered without a pin.
  h.run(remember_relay_host(*h.context, "nowhere.example"));
  EXPECT_EQ(h.host->commands, Lines{"lookup nowhere.example"});
  // The server and both relays: switching to another relay host leaves the earlier relay's pin in
  // place.
  EXPECT_EQ(h.context->exit_state.pinned_hosts.size(), 3u);
}

// Pins name a device, so moving from eth0 to wlan0 means replacing them.
TEST(ExitNode, RebindingDeletesThePinsAndPinsAnew) {
  Harness h;
  h.run(setup_exit_node(*h.context));
  h.host->clear();
  // Named, not a braced temporary in the co_await expression: g++ 12 destroys those twice.
  std::optional<UnderlayRoute> wlan =
      UnderlayRoute{"wlan0", 3, asio::ip::make_address_v4("10.0.0.1")};
  h.run(tarnwick_test::keep([&]() -> asio::awaitable<void> {
    // The function called next expects exit_lock to be held by its caller. The guard keeps it
    // until the coroutine body ends.
    auto guard = co_await h.context->exit_lock.lock();
    co_await bind_to_physical_interface_locked(*h.context, wlan);
  }));
  // The old pin is deleted while the stored route still names eth0; after the bind has replaced
  // it, the delete would look on wlan0 and leave the eth0 route behind.
  EXPECT_EQ(h.host->commands,
            (Lines{"ip -4 route del 203.0.113.10/32 dev eth0 proto 147 metric 9", "bind wlan0",
                   "ip -4 route del 203.0.113.10/32 dev wlan0 proto 147 metric 9",
                   "ip -4 route add 203.0.113.10/32 via 10.0.0.1 dev wlan0 proto 147 metric 9"}));
  EXPECT_EQ(h.context->exit_state.physical_route->interface, "wlan0");

  // Losing the route keeps the binding and the stored route.
  h.host->clear();
  h.run(tarnwick_test::keep([&]() -> asio::awaitable<void> {
    auto guard = co_await h.context->exit_lock.lock();
    co_await bind_to_physical_interface_locked(*h.context, std::nullopt);
  }));
  // The argument carries no device here, so the deletion takes wlan0 from the stored route.
  // Neither "bind" nor "unbind" follows.
  EXPECT_EQ(h.host->commands,
            Lines{"ip -4 route del 203.0.113.10/32 dev wlan0 proto 147 metric 9"});
  // Both hold at once, so a stored physical_route does not mean that a route exists now;
  // no_physical_route has to be checked for that.
  EXPECT_TRUE(h.context->exit_state.no_physical_route);
  EXPECT_EQ(h.context->exit_state.physical_route->interface, "wlan0");
}

// A listed route is deleted only if its prefix is one of the two halves and its metric is present
// and matches no existing interface.
TEST(LeftoverIpv6Block, OnlyHalvesOfTheProgramWhoseTunnelIsGoneAreRemoved) {
  // The routing tool lists only routes of the program's protocol; each half's metric is the
  // index of the tunnel device it was made for. utun7 (index 9) runs; index 4 is gone.
  constexpr const char* kListing = "ip -j -6 route show proto 147 type unreachable";
  struct Case {
    const char* name;
    const char* listed;
    std::vector<std::string> failing;
    Lines deleted;
    // True only if a deletion succeeded. Two deleted halves still give a single line.
    bool logged;
  };
  // Metric 4 matches neither index in the table below (2 and 9), so its tunnel is gone, while 9 is
  // the running utun7. In the fourth case one entry has a dead metric but a foreign prefix, and
  // the other has the right prefix but no metric.
  const Case cases[] = {
      {"no block", "[]", {}, {}, false},
      {"a whole block of an ended run",
       R"([{"type":"unreachable","dst":"::/1","dev":"lo","metric":4,"flags":[]},)"
       R"({"type":"unreachable","dst":"8000::/1","dev":"lo","metric":4,"flags":[]}])",
       {},
       {"ip -6 route del unreachable ::/1 dev lo proto 147 metric 4",
        "ip -6 route del unreachable 8000::/1 dev lo proto 147 metric 4"},
       true},
      {"a running tunnel's block stays",
       R"([{"type":"unreachable","dst":"::/1","dev":"lo","metric":9,"flags":[]},)"
       R"({"type":"unreachable","dst":"8000::/1","dev":"lo","metric":9,"flags":[]}])",
       {},
       {},
       false},
      {"other prefixes of the protocol stay",
       R"([{"type":"unreachable","dst":"2001:db8::/32","dev":"lo","metric":4,"flags":[]},)"
       R"({"type":"unreachable","dst":"::/1","dev":"lo","flags":[]}])",
       {},
       {},
       false},
      {"gone meanwhile",
       R"([{"type":"unreachable","dst":"::/1","dev":"lo","metric":4,"flags":[]}])",
       {"ip -6 route del unreachable ::/1 dev lo proto 147 metric 4"},
       {"ip -6 route del unreachable ::/1 dev lo proto 147 metric 4"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context ioc;
    auto host = std::make_shared<FakeHostNetwork>();
    host->indexes = {{"eth0", 2}, {"utun7", 9}};
    host->outputs[kListing] = c.listed;
    for (const auto& f : c.failing) host->failures[f] = "RTNETLINK answers: No such process";
    run_to_end(ioc, clear_leftover_ipv6_block(host));
    // The listing comes first in each case, even if nothing is deleted after it.
    EXPECT_EQ(host->commands, join({{kListing}, c.deleted}));
    EXPECT_EQ(host->logs, c.logged ? Lines{"[tarnwick] exit node: removed an IPv6 block left by "
                                           "an earlier run"}
                                   : Lines{});
  }
}

// The removal runs as its own task, so the set-up has to await it before its first command;
// otherwise the two could change the block routes at the same time.
TEST(LeftoverIpv6Block, FirstSetUpWaitsForItsRemoval) {
  asio::io_context ioc;
  auto host = std::make_shared<FakeHostNetwork>();
  auto leftover = runtime::Task::spawn(
      ioc.get_executor(), tarnwick_test::keep([host]() -> asio::awaitable<void> {
        // The delay makes the order meaningful: a set-up that did not wait would record its route
        // query before the listing.
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
        co_await timer.async_wait(asio::use_awaitable);
        co_await clear_leftover_ipv6_block(host);
      }));
  host->indexes = {{"eth0", 2}, {"utun7", 9}};
  host->default_route_output = kEthDefault;
  // With no server address there is nothing to pin, so the expected commands go straight from the
  // bind to the block.
  UnderlayContext context(host, "utun7", underlay_socket([] { return -1; }), std::nullopt,
                          leftover);
  run_to_end(ioc, setup_exit_node(context));
  EXPECT_EQ(host->commands, join({{"ip -j -6 route show proto 147 type unreachable",
                                   "ip -j -4 route show default", "bind eth0"},
                                  kBlockIpv6}));
  // The set-up has already taken the task, so a later caller gets an empty one and has nothing to
  // wait for.
  EXPECT_FALSE(context.take_leftover_block_task()) << "handed out once";
}

}  // namespace
}  // namespace tarnwick_core::underlay
