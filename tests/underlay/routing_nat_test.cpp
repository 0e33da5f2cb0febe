#include "underlay/routing_nat.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "support/coro.hpp"
#include "support/fake_host_network.hpp"

namespace tarnwick_core::underlay {
namespace {

namespace asio = boost::asio;
using Lines = std::vector<std::string>;
using tarnwick_test::FakeHostNetwork;
using tarnwick_test::run_to_end;
using ::testing::ElementsAre;

constexpr const char* kEthDefaultRoute =
    R"([{"dst":"default","gateway":"192.168.1.1","dev":"eth0","protocol":"dhcp","flags":[]}])";
// While this device uses an exit node its own default routes go through the tunnel first.
constexpr const char* kTunnelFirst =
    R"([{"dst":"default","dev":"utun7","flags":[]},)"
    R"({"dst":"default","gateway":"192.168.1.1","dev":"eth0","flags":[]}])";

std::optional<IpNetwork> mesh(const char* address, unsigned prefix) {
  return IpNetwork::make(asio::ip::make_address(address), prefix);
}

struct NatHarness {
  NatHarness() {
    host.indexes = {{"eth0", 2}, {"utun7", 9}};
    host.default_route_output = kEthDefaultRoute;
  }
  bool enable(std::optional<IpNetwork> prefix = mesh("10.77.0.5", 16)) {
    return run_to_end(ioc, enable_routing_nat(host, "utun7", prefix));
  }
  void disable(bool flipped) { run_to_end(ioc, disable_routing_nat(host, flipped)); }

  asio::io_context ioc;
  FakeHostNetwork host;
};

TEST(RoutingNat, RulesetReplacesTheTablesOnlyRule) {
  EXPECT_EQ(routing_nat_ruleset("eth0", "10.77.0.5/16"),
            "table ip tarnwick {\n}\n"
            "flush table ip tarnwick\n"
            "table ip tarnwick {\n"
            "\tchain postrouting {\n"
            "\t\ttype nat hook postrouting priority srcnat; policy accept;\n"
            "\t\toifname \"eth0\" ip saddr 10.77.0.5/16 masquerade\n"
            "\t}\n"
            "}\n");
}

TEST(RoutingNat, ForwardingSwitchDecidesWhatDisableUndoes) {
  struct Case {
    const char* name;
    std::optional<std::string> before;  // none: unreadable
    bool flipped;
  };
  const Case cases[] = {
      {"off", "0\n", true},
      {"already on", "1\n", false},
      {"on, without the line break", "1", false},
      {"unreadable", std::nullopt, true},
      {"something else", "2\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NatHarness h;
    h.host.forwarding = c.before;
    EXPECT_EQ(h.enable(), c.flipped);
    // Set also when it was on already.
    EXPECT_EQ(h.host.commands,
              (Lines{"forwarding 1", "ip -j -4 route show default", "/usr/sbin/nft -f -"}));
    EXPECT_EQ(h.host.logs.back(),
              std::string("[tarnwick] enabled macOS IP forwarding + NAT for utun7 via real uplink "
                          "eth0 (we flipped ip.forwarding: ") +
                  (c.flipped ? "true" : "false") + ")");
    // The journal hears of each change before it is made: the switch only when it was off.
    Lines journaled;
    if (c.flipped) journaled.push_back("+ ip_forward back to 0");
    journaled.push_back("+ nft table ip tarnwick");
    EXPECT_EQ(h.host.journal, journaled);

    h.host.clear();
    h.disable(c.flipped);
    // The table goes as a whole, not only its rule.
    Lines expected{"/usr/sbin/nft delete table ip tarnwick"};
    if (c.flipped) expected.push_back("forwarding 0");
    EXPECT_EQ(h.host.commands, expected);
    EXPECT_THAT(h.host.logs, ElementsAre("[tarnwick] disabled macOS IP forwarding + NAT"));
    Lines struck{"- nft table ip tarnwick"};
    if (c.flipped) struck.push_back("- ip_forward back to 0");
    EXPECT_EQ(h.host.journal, struck);
  }
}

TEST(RoutingNat, RuleNamesThePhysicalUplinkAndTheMeshSource) {
  struct Case {
    const char* name;
    const char* routes;
    std::optional<IpNetwork> prefix;
    const char* uplink;
    const char* source;
  };
  const Case cases[] = {
      {"default route", kEthDefaultRoute, mesh("10.77.0.5", 16), "eth0", "10.77.0.5/16"},
      {"the tunnel's own default route is passed over", kTunnelFirst, mesh("10.77.0.5", 16), "eth0",
       "10.77.0.5/16"},
      {"no mesh prefix", kEthDefaultRoute, std::nullopt, "eth0", "100.64.0.0/10"},
      {"no default route", "[]", mesh("10.77.0.5", 16), "en0", "10.77.0.5/16"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NatHarness h;
    h.host.default_route_output = c.routes;
    h.enable(c.prefix);
    ASSERT_EQ(h.host.inputs.size(), 1u);
    EXPECT_EQ(h.host.inputs[0], routing_nat_ruleset(c.uplink, c.source));
    const bool fell_back = std::string(c.uplink) == "en0";
    EXPECT_EQ(h.host.logs.size(), fell_back ? 2u : 1u);
    if (fell_back) {
      EXPECT_EQ(h.host.logs[0],
                "[tarnwick] failed to detect the real uplink interface via 'route -n get default' "
                "- falling back to 'en0'");
    }
  }
}

TEST(RoutingNat, EveryFailureIsLoggedAndTheRestStillRuns) {
  NatHarness h;
  h.host.failures["forwarding 1"] = "Permission denied";
  h.host.failures["/usr/sbin/nft -f -"] = "Error: Could not process rule";
  EXPECT_TRUE(h.enable());
  EXPECT_THAT(
      h.host.logs,
      ElementsAre("[tarnwick] failed to enable net.inet.ip.forwarding: Permission denied",
                  "[tarnwick] failed to load pf anchor 'tarnwick' NAT rule (uplink eth0): Error: "
                  "Could not process rule",
                  "[tarnwick] enabled macOS IP forwarding + NAT for utun7 via real uplink eth0 (we "
                  "flipped ip.forwarding: true)"));

  NatHarness off;
  off.host.failures["/usr/sbin/nft delete table ip tarnwick"] = "Error: No such file or directory";
  off.host.failures["forwarding 0"] = "Read-only file system";
  off.disable(true);
  // Forwarding is still turned off after the failed deletion; nothing claims success, and the
  // journal keeps both changes for a later helper to undo.
  EXPECT_EQ(off.host.commands, (Lines{"/usr/sbin/nft delete table ip tarnwick", "forwarding 0"}));
  EXPECT_TRUE(off.host.journal.empty());
  EXPECT_THAT(off.host.logs,
              ElementsAre("[tarnwick] failed to flush pf anchor 'tarnwick': Error: No such file "
                          "or directory",
                          "[tarnwick] failed to disable net.inet.ip.forwarding: Read-only file "
                          "system"));
}

}  // namespace
}  // namespace tarnwick_core::underlay
