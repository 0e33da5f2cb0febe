/*
 * Hand-built IPv4 and IPv6 packets are run through the checks on peer traffic: whether a port rule
 * matches, whether a peer's packet is admitted, where a destination leads, and whether a source
 * address belongs to the sending peer. Rule matching, routing and source checks are tables of
 * independent cases. The admission tests share a fixture whose rules, flags and clock each test
 * changes between calls. Recorded flows persist across those calls, so a flow has to be recorded
 * before its reply is judged, and admitting a reply alters what later calls see.
 */
#include "dataplane/inbound_policy.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dataplane/outbound.hpp"
#include "tunnel/packets.hpp"

namespace tarnwick_core::dataplane {
namespace {

using namespace tarnwick_test::packets;
namespace ip = boost::asio::ip;

// The result of make is dereferenced unchecked, so pass only a valid address with a prefix length
// that fits it.
IpNetwork net(const char* address, unsigned length) {
  return *IpNetwork::make(ip::make_address(address), length);
}

// An empty bound is not a wildcard for tcp: the table below expects a rule with just one bound to
// match nothing. A rule without a network is an ordinary port rule; one with a network serves as a
// grant for a resource.
AccessRule rule(std::string protocol, std::optional<std::uint16_t> start,
                std::optional<std::uint16_t> end, std::optional<IpNetwork> network = {}) {
  return {std::move(protocol), start, end, network};
}

TEST(PortRuleMatches, Table) {
  const Bytes tcp22 = ipv4(kTcp, "10.0.0.1", "10.0.0.2", ports(40000, 22));
  const Bytes udp53 = ipv4(kUdp, "10.0.0.1", "10.0.0.2", ports(40000, 53, 8));
  const Bytes ping = ipv4(kIcmp, "10.0.0.1", "10.0.0.2", icmp(8, 1));
  const Bytes ping6 = ipv6(kIcmpV6, "fd00::1", "fd00::2", icmp(128, 1));
  const Bytes gre = ipv4(47, "10.0.0.1", "10.0.0.2", Bytes(8, 0));
  // As an IPv4 fragment field, 0x0010 is an offset of 16 units of 8 bytes, 128 bytes into the
  // datagram. Bytes there are not a transport header even if they look like ports, so even an
  // "all" rule must not match.
  const Bytes later_fragment = ipv4(kTcp, "10.0.0.1", "10.0.0.2", ports(40000, 22), 0x0010);
  // Three bytes hold the source port but half of the destination port, so the full range 0 to
  // 65535 still has nothing to compare.
  const Bytes short_tcp = ipv4(kTcp, "10.0.0.1", "10.0.0.2", Bytes{0, 1, 0});
  struct Case {
    const char* name;
    AccessRule rule;
    // A reference, so the packets must outlive the table; they are locals declared above it.
    const Bytes& packet;
    bool matches;
  };
  const Case cases[] = {
      {"all matches tcp", rule("all", {}, {}), tcp22, true},
      {"all matches other protocols", rule("all", {}, {}), gre, true},
      {"ALL is not all", rule("ALL", {}, {}), tcp22, false},
      {"tcp inside range", rule("tcp", 20, 25), tcp22, true},
      {"tcp exact bound", rule("tcp", 22, 22), tcp22, true},
      {"tcp outside range", rule("tcp", 23, 80), tcp22, false},
      {"tcp missing end", rule("tcp", 22, {}), tcp22, false},
      {"tcp missing start", rule("tcp", {}, 22), tcp22, false},
      {"udp rule on tcp", rule("udp", 22, 22), tcp22, false},
      {"udp rule on udp", rule("udp", 53, 53), udp53, true},
      {"icmp on ping", rule("icmp", {}, {}), ping, true},
      {"icmp on ping6", rule("icmp", {}, {}), ping6, true},
      {"tcp rule on ping", rule("tcp", 0, 65535), ping, false},
      {"other protocol", rule("tcp", 0, 65535), gre, false},
      {"later fragment never matches", rule("all", {}, {}), later_fragment, false},
      {"tcp header too short", rule("tcp", 0, 65535), short_tcp, false},
  };
  for (const auto& c : cases) EXPECT_EQ(port_rule_matches(c.rule, c.packet), c.matches) << c.name;
}

class AccessDecisionTest : public ::testing::Test {
 protected:
  // Inputs are gathered anew on each call, so a test can change rules or flags in between. An
  // empty result means the packet is admitted.
  std::optional<DropReason> decide(const Bytes& packet) {
    const AccessInputs inputs{rules, resources, replies_only, block_inbound};
    return access_decision(inputs, cells, packet, now);
  }

  PeerCells cells;
  std::vector<AccessRule> rules;
  std::vector<IpNetwork> resources;
  bool replies_only = false;
  bool block_inbound = false;
  // Starting an hour past the clock's zero leaves room to backdate a flow: 299 s earlier is still
  // 3301 s after zero.
  Instant now = Instant{} + std::chrono::hours(1);
};

TEST_F(AccessDecisionTest, PortRule22AdmitsTcp22AndDenies80) {
  rules = {rule("tcp", 22, 22)};
  EXPECT_EQ(decide(ipv4(kTcp, "10.0.0.1", "10.0.0.2", ports(40000, 22))), std::nullopt);
  EXPECT_EQ(decide(ipv4(kTcp, "10.0.0.1", "10.0.0.2", ports(40000, 80))), DropReason::port_rules);
}

TEST_F(AccessDecisionTest, WithoutRulesOrRestrictionsEverythingPasses) {
  EXPECT_EQ(decide(ipv4(kTcp, "10.0.0.1", "10.0.0.2", ports(1, 2))), std::nullopt);
  EXPECT_EQ(decide(ipv4(47, "10.0.0.1", "10.0.0.2", Bytes(4, 0))), std::nullopt);
}

TEST_F(AccessDecisionTest, BlockInboundAdmitsOnlyRepliesToRecordedFlowsAndRefreshesThem) {
  block_inbound = true;
  const Bytes request = ipv4(kIcmp, "10.0.0.2", "10.0.0.1", icmp(8, 7));
  // No flow is recorded yet, so this counts as a new connection. With block_inbound alone the
  // reason is port_rules even though the rule list is empty.
  EXPECT_EQ(decide(request), DropReason::port_rules);
  // This device pinged the peer 299 s ago: the reply passes and refreshes the flow.
  const Bytes outbound = ipv4(kIcmp, "10.0.0.2", "10.0.0.1", icmp(8, 7));
  ASSERT_TRUE(record_flow(cells, *outbound_flow_key(outbound), now - std::chrono::seconds(299)));
  const Bytes reply = ipv4(kIcmp, "10.0.0.1", "10.0.0.2", icmp(0, 7));
  EXPECT_EQ(decide(reply), std::nullopt);
  // The single recorded flow moves forward by 299 s to now, so its lifetime is counted from this
  // reply and not from the original ping.
  EXPECT_EQ(cells.outbound_flows.begin()->second, now);
  // 300 s later the flow no longer admits it.
  now += std::chrono::seconds(300);
  // The limit is exclusive: an age of 299 s was admitted above, exactly 300 s is not.
  EXPECT_EQ(decide(reply), DropReason::port_rules);
}

TEST_F(AccessDecisionTest, TcpReplyMatchesTheSwappedFlow) {
  block_inbound = true;
  const Bytes syn = ipv4(kTcp, "10.0.0.2", "10.0.0.1", ports(50000, 22));
  ASSERT_TRUE(record_flow(cells, *outbound_flow_key(syn), now));
  EXPECT_EQ(decide(ipv4(kTcp, "10.0.0.1", "10.0.0.2", ports(22, 50000))), std::nullopt);
  // The recorded flow runs from port 50000 to 22, so its reply runs from 22 to 50000. One
  // differing port, or the same ports over UDP, makes it another flow.
  EXPECT_EQ(decide(ipv4(kTcp, "10.0.0.1", "10.0.0.2", ports(22, 50001))), DropReason::port_rules);
  EXPECT_EQ(decide(ipv4(kUdp, "10.0.0.1", "10.0.0.2", ports(22, 50000))), DropReason::port_rules);
}

TEST_F(AccessDecisionTest, RepliesOnlyWithoutRulesDeniesNewConnectionsAsNoPolicy) {
  replies_only = true;
  // The reason depends on whether rules exist: none at all gives no_access_policy, while a list
  // that fails to match, such as tcp 80 against port 22, gives port_rules.
  EXPECT_EQ(decide(ipv4(kTcp, "10.0.0.1", "10.0.0.2", ports(40000, 22))),
            DropReason::no_access_policy);
  rules = {rule("tcp", 80, 80)};
  EXPECT_EQ(decide(ipv4(kTcp, "10.0.0.1", "10.0.0.2", ports(40000, 22))), DropReason::port_rules);
}

TEST_F(AccessDecisionTest, NeighbourDiscoveryAlwaysPasses) {
  block_inbound = true;
  replies_only = true;
  // ICMPv6 types 133 to 137 are router and neighbour solicitation and advertisement, plus
  // redirect. IPv6 links need them to resolve addresses, so they pass with both restrictions on.
  for (std::uint8_t type : {133, 134, 135, 136, 137}) {
    EXPECT_EQ(decide(ipv6(kIcmpV6, "fe80::1", "ff02::1", icmp(type, 0))), std::nullopt) << +type;
  }
  // An echo request gets no such exemption. With both flags set and no rules, no_access_policy
  // takes precedence over port_rules.
  EXPECT_EQ(decide(ipv6(kIcmpV6, "fd00::1", "fd00::2", icmp(128, 0))),
            DropReason::no_access_policy);
}

TEST_F(AccessDecisionTest, ResourceTrafficNeedsAMatchingGrant) {
  resources = {net("192.168.50.0", 24)};
  rules = {rule("udp", 53, 53, net("192.168.50.0", 24))};
  EXPECT_EQ(decide(ipv4(kUdp, "10.0.0.1", "192.168.50.10", ports(40000, 53, 8))), std::nullopt);
  // The destination lies in the granted network, but neither protocol nor port fits the udp 53
  // grant. Resource traffic has its own drop reason, distinct from port_rules.
  EXPECT_EQ(decide(ipv4(kTcp, "10.0.0.1", "192.168.50.10", ports(40000, 443))),
            DropReason::resource_not_granted);
  // A grant for another network does not cover it.
  rules = {rule("all", {}, {}, net("192.168.60.0", 24))};
  EXPECT_EQ(decide(ipv4(kUdp, "10.0.0.1", "192.168.50.10", ports(40000, 53, 8))),
            DropReason::resource_not_granted);
}

TEST(RouteAction, Table) {
  const std::vector<IpNetwork> lan = {net("192.168.1.0", 24)};
  const std::vector<IpNetwork> none;
  const std::vector<IpNetwork> own_lan = {net("192.168.1.0", 24)};
  const std::vector<IpNetwork> own_default = {net("0.0.0.0", 0)};
  const auto tunnel = ip::make_address_v4("10.0.0.2");
  const auto v6 = ip::make_address_v6("fd00::2");
  struct Case {
    const char* name;
    bool block_lan;
    const std::vector<IpNetwork>& own;
    const char* destination;
    RouteAction action;
  };
  const Case cases[] = {
      {"own tunnel address", true, none, "10.0.0.2", RouteAction::deliver_locally},
      {"own overlay IPv6 address", true, none, "fd00::2", RouteAction::deliver_locally},
      {"own LAN blocked", true, none, "192.168.1.20", RouteAction::drop_own_lan},
      {"own LAN advertised", true, own_lan, "192.168.1.20", RouteAction::deliver_locally},
      {"own default route is no exemption", true, own_default, "192.168.1.20",
       RouteAction::drop_own_lan},
      {"own LAN allowed", false, none, "192.168.1.20", RouteAction::ask_route_table},
      {"own default route delivers", false, own_default, "8.8.8.8", RouteAction::deliver_locally},
      {"elsewhere", true, none, "10.0.0.3", RouteAction::ask_route_table},
  };
  for (const auto& c : cases) {
    const RoutingInputs inputs{tunnel, v6, c.block_lan, lan, c.own};
    EXPECT_EQ(route_action(inputs, ip::make_address(c.destination)), c.action) << c.name;
  }
}

TEST(SourceBelongsToSender, MeshAddressesAndPrefixesRoutedToTheSender) {
  const PeerKey sender{{1}}, other{{2}};
  PeerState state;
  state.tunnel_ip = ip::make_address("10.0.0.1");
  state.tunnel_ip_v6 = ip::make_address_v6("fd00::1");
  RouteTable<PeerKey> routes;
  routes.insert(ip::make_address("192.168.50.0"), 24, sender);
  routes.insert(ip::make_address("192.168.0.0"), 16, other);
  routes.insert(ip::make_address("192.168.60.0"), 24, other);
  struct Case {
    const char* source;
    bool allowed;
  };
  const Case cases[] = {
      {"10.0.0.1", true},      {"10.0.0.9", false},     {"192.168.50.7", true},
      {"192.168.60.7", false}, {"192.168.70.7", false},  // longest match is the other peer's /16
  };
  for (const auto& c : cases) {
    const Bytes packet = ipv4(kUdp, c.source, "10.0.0.2", ports(1, 2, 8));
    EXPECT_EQ(source_belongs_to_sender(sender, state, routes, packet), c.allowed) << c.source;
  }
  EXPECT_TRUE(source_belongs_to_sender(sender, state, routes,
                                       ipv6(kUdp, "fd00::1", "fd00::2", ports(1, 2, 8))));
  EXPECT_FALSE(source_belongs_to_sender(sender, state, routes,
                                        ipv6(kUdp, "fd00::3", "fd00::2", ports(1, 2, 8))));
  // The first byte says IPv4, but the packet ends long before the source address, so it must be
  // refused without reading past its end.
  EXPECT_FALSE(source_belongs_to_sender(sender, state, routes, Bytes{0x45, 0}));
}

}  // namespace
}  // namespace tarnwick_core::dataplane
