#include "underlay/routing_nat.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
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

constexpr const char* kListTables = "/usr/sbin/nft list tables ip";
constexpr const char* kListOwn = "/usr/sbin/nft -t list table ip tarnwick_utun7";

struct NatHarness {
  NatHarness() {
    host.indexes = {{"eth0", 2}, {"utun7", 9}};
    host.default_route_output = kEthDefaultRoute;
  }
  void enable(std::optional<IpNetwork> prefix = mesh("10.77.0.5", 16)) {
    run_to_end(ioc, enable_routing_nat(host, "utun7", 9, prefix));
  }
  std::optional<std::string> disable() {
    return run_to_end(ioc, disable_routing_nat(host, "utun7", 9));
  }

  asio::io_context ioc;
  FakeHostNetwork host;
};

TEST(RoutingNat, RulesetMakesTheTableAfreshWithTheForwardingBeforeAndItsDevice) {
  EXPECT_EQ(routing_nat_ruleset("tarnwick_utun7", 0, 9, "eth0", "10.77.0.5/16"),
            "table ip tarnwick_utun7\n"
            "delete table ip tarnwick_utun7\n"
            "table ip tarnwick_utun7 {\n"
            "\tcomment \"ip_forward was 0, device index 9\"\n"
            "\tchain postrouting {\n"
            "\t\ttype nat hook postrouting priority srcnat; policy accept;\n"
            "\t\toifname \"eth0\" ip saddr 10.77.0.5/16 masquerade\n"
            "\t}\n"
            "}\n");
}

TEST(RoutingNat, TheFirstTableKeepsTheSwitchAndTheLastSetsItBack) {
  struct Case {
    const char* name;
    std::optional<std::string> before;  // none: unreadable
    int kept;
  };
  const Case cases[] = {
      {"off", "0\n", 0},
      {"already on", "1\n", 1},
      {"on, without the line break", "1", 1},
      {"unreadable", std::nullopt, 0},
      {"something else", "2\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NatHarness h;
    h.host.forwarding = c.before;
    h.enable();
    // Forwarding comes on only once the table that keeps its old value is there.
    EXPECT_EQ(h.host.commands, (Lines{kListTables, "ip -j -4 route show default",
                                      "/usr/sbin/nft -f -", "forwarding 1"}));
    const std::string comment = "ip_forward was " + std::to_string(c.kept) + ", device index 9";
    EXPECT_EQ(h.host.nft_tables, (std::map<std::string, std::string>{{"tarnwick_utun7", comment}}));
    EXPECT_EQ(h.host.logs.back(),
              std::string("[tarnwick] enabled IPv4 forwarding (net.ipv4.ip_forward) + nftables "
                          "NAT for utun7 via real uplink eth0 (we flipped ip_forward: ") +
                  (c.kept == 0 ? "true" : "false") + ")");
    EXPECT_EQ(h.host.journal, Lines{"+ nft table ip tarnwick_utun7"});

    // Enabled again (its own table still there): the table's comment holds, not the switch.
    h.host.clear();
    h.enable();
    EXPECT_EQ(h.host.nft_tables.at("tarnwick_utun7"), comment);

    h.host.clear();
    EXPECT_EQ(h.disable(), std::nullopt);
    // Set back before the table goes, so a crash in between leaves the value with the table;
    // switched off, it is looked whether another tunnel made a table meanwhile. A switch that
    // was on before is never written.
    Lines expected{kListTables, kListOwn};
    if (c.kept == 0) expected.push_back("forwarding 0");
    expected.push_back("/usr/sbin/nft delete table ip tarnwick_utun7");
    if (c.kept == 0) expected.push_back(kListTables);
    EXPECT_EQ(h.host.commands, expected);
    EXPECT_EQ(h.host.forwarding, c.kept == 0 ? "0\n" : "1\n");
    EXPECT_TRUE(h.host.nft_tables.empty());
    EXPECT_THAT(
        h.host.logs,
        ElementsAre(c.kept == 0 ? "[tarnwick] disabled IPv4 forwarding (net.ipv4.ip_forward) + "
                                  "nftables NAT for utun7"
                                : "[tarnwick] disabled nftables NAT for utun7; IPv4 forwarding "
                                  "stays on, as it was before the tunnel"));
    EXPECT_EQ(h.host.journal, Lines{"- nft table ip tarnwick_utun7"});
  }
}

TEST(RoutingNat, TwoTunnelsShareTheSwitchAndLeaveEachOthersTables) {
  NatHarness h;
  h.host.indexes["utun8"] = 10;
  // Someone else's tables, one of a name close to the program's, are not the program's.
  h.host.nft_tables = {{"tarnwick", ""}, {"filter", ""}};
  h.enable();
  // The second tunnel finds forwarding on (the first turned it on) and copies the first's
  // comment instead.
  ASSERT_EQ(h.host.forwarding, "1\n");
  run_to_end(h.ioc, enable_routing_nat(h.host, "utun8", 10, mesh("10.78.0.5", 16)));
  EXPECT_EQ(h.host.nft_tables.at("tarnwick_utun8"), "ip_forward was 0, device index 10");

  // The first stops: only its table goes, forwarding stays on for the second.
  h.host.clear();
  EXPECT_EQ(h.disable(), std::nullopt);
  EXPECT_EQ(h.host.nft_tables, (std::map<std::string, std::string>{
                                   {"filter", ""},
                                   {"tarnwick", ""},
                                   {"tarnwick_utun8", "ip_forward was 0, device index 10"}}));
  EXPECT_EQ(h.host.forwarding, "1\n");
  EXPECT_THAT(h.host.logs,
              ElementsAre("[tarnwick] disabled nftables NAT for utun7; IPv4 forwarding stays on: "
                          "another tunnel's NAT table remains"));

  // The last one sets it back to what it was before either.
  h.host.clear();
  EXPECT_EQ(run_to_end(h.ioc, disable_routing_nat(h.host, "utun8", 10)), std::nullopt);
  EXPECT_EQ(h.host.forwarding, "0\n");
  EXPECT_EQ(h.host.nft_tables,
            (std::map<std::string, std::string>{{"filter", ""}, {"tarnwick", ""}}));
}

// Forwarding goes back only while it holds the 1 the program set: an administrator who turned
// it off while the tunnel ran keeps it off, whatever it was before the tunnel.
TEST(RoutingNat, ForwardingChangedWhileTheTunnelRanStays) {
  for (const char* before : {"0\n", "1\n"}) {
    SCOPED_TRACE(before);
    NatHarness h;
    h.host.forwarding = before;
    h.enable();
    ASSERT_EQ(h.host.forwarding, "1\n");
    h.host.forwarding = "0\n";
    h.host.clear();
    EXPECT_EQ(h.disable(), std::nullopt);
    EXPECT_EQ(h.host.forwarding, "0\n");
    EXPECT_EQ(h.host.commands,
              (Lines{kListTables, kListOwn, "/usr/sbin/nft delete table ip tarnwick_utun7"}));
    EXPECT_THAT(h.host.logs,
                ElementsAre("[tarnwick] disabled nftables NAT for utun7; left IPv4 forwarding at "
                            "0, as it was changed while the tunnel ran"));
    EXPECT_TRUE(h.host.nft_tables.empty());
  }
}

// A device name comes back on another tunnel, an index does not: a table a dead tunnel left
// under the name (or one of the previous version, without an index) is made afresh for this
// device, keeping the forwarding value from before the program's first table; and a stop
// leaves a table of its name that names another device.
TEST(RoutingNat, ATableIsTiedToItsDeviceByIndex) {
  const struct {
    const char* name;
    const char* left;
    const char* made;
  } cases[] = {
      {"a dead tunnel's", "ip_forward was 0, device index 4", "ip_forward was 0, device index 9"},
      {"the previous version's", "ip_forward was 1", "ip_forward was 1, device index 9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NatHarness h;
    h.host.nft_tables = {{"tarnwick_utun7", c.left}};
    h.host.forwarding = "1\n";
    h.enable();
    EXPECT_EQ(h.host.nft_tables.at("tarnwick_utun7"), c.made);
  }

  NatHarness h;
  h.host.nft_tables = {{"tarnwick_utun7", "ip_forward was 0, device index 4"}};
  h.host.forwarding = "1\n";
  EXPECT_EQ(h.disable(), std::nullopt);
  EXPECT_EQ(h.host.nft_tables.size(), 1u);
  EXPECT_EQ(h.host.forwarding, "1\n");
  EXPECT_EQ(h.host.commands, (Lines{kListTables, kListOwn}));
  EXPECT_THAT(h.host.logs, ElementsAre("[tarnwick] left the nftables table tarnwick_utun7: it "
                                       "was made for another device of that name"));
  EXPECT_TRUE(h.host.journal.empty());
}

// A stop that finds no table of its tunnel (it never routed, or it is a second user's helper
// beside another user's routing tunnel) changes nothing and says nothing was disabled.
TEST(RoutingNat, AStopWithoutItsTableSaysNothingWasDisabled) {
  const struct {
    const char* name;
    std::map<std::string, std::string> tables;
  } cases[] = {
      {"no table at all", {}},
      {"another tunnel's table", {{"tarnwick_utun0", "ip_forward was 0, device index 4"}}},
      {"someone else's tables", {{"tarnwick", ""}, {"filter", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NatHarness h;
    h.host.nft_tables = c.tables;
    h.host.forwarding = "1\n";
    EXPECT_EQ(h.disable(), std::nullopt);
    EXPECT_EQ(h.host.nft_tables, c.tables);
    EXPECT_EQ(h.host.forwarding, "1\n");
    // Looked at, nothing written: no table deleted, forwarding not touched.
    for (const std::string& command : h.host.commands) {
      EXPECT_EQ(command.find("delete"), std::string::npos) << command;
      EXPECT_FALSE(command.starts_with("forwarding")) << command;
    }
    EXPECT_THAT(h.host.logs, ::testing::IsEmpty());
    EXPECT_TRUE(h.host.journal.empty());
  }
}

TEST(RoutingNat, WhoseTableARemovalTakes) {
  const std::optional<unsigned> none;
  const struct {
    const char* name;
    std::optional<unsigned> made_for;  // none: a table of the previous version
    TableOwner owner;
    std::optional<unsigned> live;  // the index of the device of the table's name, if any
    bool takes;
  } cases[] = {
      {"a stop, its own table", 9, {9, false}, 9, true},
      {"a stop, another device's table", 4, {9, false}, 9, false},
      {"a stop not knowing its index, a live device's", 4, {0, false}, 4, false},
      {"a stop not knowing its index, a dead device's", 4, {0, false}, 9, true},
      {"a stop, a table of the previous version", none, {9, false}, 9, true},
      {"the journal, its device gone", 4, {4, true}, none, true},
      {"the journal, its name taken by another device", 4, {4, true}, 9, true},
      {"the journal, a live tunnel's", 9, {9, true}, 9, false},
      {"the journal, another device's", 9, {4, true}, none, false},
      {"a journal line without index, a live tunnel's", 9, {0, true}, 9, false},
      {"a journal line without index, a dead tunnel's", 4, {0, true}, 9, true},
      {"the journal, a previous version's table, live", none, {4, true}, 9, false},
      {"the journal, a previous version's table, gone", none, {4, true}, none, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const NatTable table{"tarnwick_utun7", 0, c.made_for};
    EXPECT_EQ(owners_table(table, c.owner, c.live), c.takes);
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
    h.host.outputs[kListTables] = "";
    h.enable(c.prefix);
    ASSERT_EQ(h.host.inputs.size(), 1u);
    EXPECT_EQ(h.host.inputs[0], routing_nat_ruleset("tarnwick_utun7", 0, 9, c.uplink, c.source));
    const bool fell_back = std::string(c.uplink) == "en0";
    EXPECT_EQ(h.host.logs.size(), fell_back ? 2u : 1u);
    if (fell_back) {
      EXPECT_EQ(h.host.logs[0],
                "[tarnwick] failed to detect the real uplink interface via 'route -n get default' "
                "- falling back to 'en0'");
    }
  }
}

TEST(RoutingNat, EveryFailureIsLoggedAndSaidInTheStopsOutcome) {
  // Without its table forwarding is not turned on: nothing would set it back.
  NatHarness h;
  h.host.failures["/usr/sbin/nft -f -"] = "Error: Could not process rule";
  h.enable();
  EXPECT_EQ(h.host.forwarding, "0\n");
  EXPECT_THAT(
      h.host.logs,
      ElementsAre("[tarnwick] failed to load pf anchor 'tarnwick_utun7' NAT rule (uplink eth0): "
                  "Error: Could not process rule",
                  "[tarnwick] left net.inet.ip.forwarding as it was: without the NAT table "
                  "nothing would set it back"));

  NatHarness on;
  on.host.failures["forwarding 1"] = "Permission denied";
  on.enable();
  EXPECT_EQ(on.host.logs.front(),
            "[tarnwick] failed to enable net.inet.ip.forwarding: Permission denied");

  NatHarness off;
  off.enable();
  off.host.clear();
  off.host.failures["/usr/sbin/nft delete table ip tarnwick_utun7"] =
      "did not finish within 10000 ms";
  off.host.failures["forwarding 0"] = "Read-only file system";
  const auto left = off.disable();
  // The journal keeps the table (and with it the value) for a later helper to undo.
  EXPECT_EQ(left, "the NAT table could not be removed: did not finish within 10000 ms");
  EXPECT_TRUE(off.host.journal.empty());
  EXPECT_THAT(off.host.logs,
              ElementsAre("[tarnwick] failed to disable net.inet.ip.forwarding: Read-only file "
                          "system",
                          "[tarnwick] failed to flush pf anchor 'tarnwick_utun7': did not finish "
                          "within 10000 ms"));

  NatHarness unlisted;
  unlisted.host.failures[kListTables] = "Error: Operation not permitted";
  EXPECT_EQ(unlisted.disable(),
            "the NAT table could not be removed: Error: Operation not permitted");
}

}  // namespace
}  // namespace tarnwick_core::underlay
