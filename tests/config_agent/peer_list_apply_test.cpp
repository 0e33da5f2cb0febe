#include "config_agent/peer_list_apply.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "config_agent/peer_list_fixture.hpp"

namespace tarnwick_core {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using tarnwick_test::ep;
using tarnwick_test::kA;
using tarnwick_test::kB;
using tarnwick_test::kC;
using tarnwick_test::net;
using tarnwick_test::peer_info;
using tarnwick_test::PeerListHarness;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Lines = std::vector<std::string>;

PeerInfo with_subnet(PeerInfo info, const char* cidr) {
  info.advertised_routes.push_back({cidr, false});
  return info;
}

TEST(PeerListApply, NewPeersBecomeEntriesWithIndexMapsAndRoutes) {
  PeerListHarness h;
  h.apply({with_subnet(peer_info(kA, "alpha", "100.64.0.2", "127.0.0.2:51820", "127.0.1.2:41641"),
                       "10.20.0.0/16"),
           peer_info(kB, "beta", "100.64.0.3", std::nullopt, "127.0.1.3:41641")});

  const auto a = h.peer(kA);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->tunnel_ip, asio::ip::make_address("100.64.0.2"));
  EXPECT_EQ(a->cells->endpoint.value, ep("127.0.0.2", 51820));
  EXPECT_THAT(a->cells->candidate_endpoints.value,
              ElementsAre(ep("127.0.0.2", 51820), ep("127.0.1.2", 41641)));
  EXPECT_THAT(a->cells->routed_prefixes.value,
              ElementsAre(net("100.64.0.2/32"), net("10.20.0.0/16")));
  EXPECT_FALSE(a->cells->on_relay);
  const auto b = h.peer(kB);
  ASSERT_TRUE(b);
  EXPECT_NE(a->session_index, b->session_index);

  EXPECT_EQ(h.table.peer_by_index.value.at(a->session_index), kA.peer_key());
  EXPECT_EQ(h.table.peer_by_index.value.at(b->session_index), kB.peer_key());
  EXPECT_EQ(h.table.peer_by_endpoint.value.at(ep("127.0.0.2", 51820)), kA.peer_key());
  EXPECT_EQ(h.table.peer_by_endpoint.value.at(ep("127.0.1.2", 41641)), kA.peer_key());
  EXPECT_EQ(h.table.peer_by_endpoint.value.at(ep("127.0.1.3", 41641)), kB.peer_key());
  EXPECT_EQ(h.table.peer_by_relay_id.value.at(dataplane::relay_id(kB.peer_key())), kB.peer_key());
  EXPECT_EQ(*h.route("100.64.0.2"), kA.peer_key());
  EXPECT_EQ(*h.route("10.20.3.4"), kA.peer_key());
  EXPECT_EQ(*h.route("100.64.0.3"), kB.peer_key());

  // Only the advertised subnet goes to the host: the tunnel network covers the addresses.
  EXPECT_THAT(h.host->commands, ElementsAre("ip -4 route add 10.20.0.0/16 dev utun7 proto 147"));
  EXPECT_EQ(h.hooks.count("refuse paths"), 1u);
  EXPECT_EQ(h.hooks.count("agent " + kA.text.substr(0, 12)), 1u);
  EXPECT_THAT(h.hooks.remote_candidates,
              ElementsAre(ep("127.0.0.2", 51820), ep("127.0.1.2", 41641), ep("127.0.1.3", 41641)));

  // One initiation per peer, the same bytes to each address, the LAN endpoint first.
  ASSERT_EQ(h.sends.size(), 3u);
  EXPECT_EQ(h.sends[0].first, ep("127.0.0.2", 51820));
  EXPECT_EQ(h.sends[1].first, ep("127.0.1.2", 41641));
  EXPECT_EQ(h.sends[0].second, h.sends[1].second);
  EXPECT_EQ(h.sends[0].second.size(), 148u);
  EXPECT_THAT(h.logs_containing("initial handshake"),
              ElementsAre(fmt::format("[tarnwick] sent initial handshake init to 127.0.0.2:51820 "
                                      "(local_index={})",
                                      a->session_index),
                          fmt::format("[tarnwick] sent initial handshake init to 127.0.1.2:41641 "
                                      "(local_index={})",
                                      a->session_index),
                          fmt::format("[tarnwick] sent initial handshake init to 127.0.1.3:41641 "
                                      "(local_index={})",
                                      b->session_index)));
  EXPECT_EQ(h.logs_containing("add_or_update_peer")[0],
            "[tarnwick] add_or_update_peer: pubkey=" + kA.text.substr(0, 12) +
                "... name=alpha candidates=[127.0.0.2:51820, 127.0.1.2:41641] branch=NEW");

  EXPECT_EQ(h.applied, (AppliedPeerKeys{kA.public_key, kB.public_key}));
  EXPECT_EQ(h.mesh_names.value.size(), 2u);
}

TEST(PeerListApply, AnUnchangedListRunsNoOsCommand) {
  PeerListHarness h;
  std::vector<PeerInfo> list = {
      with_subnet(peer_info(kA, "alpha", "100.64.0.2", "127.0.0.2:51820"), "10.20.0.0/16"),
      with_subnet(peer_info(kB, "beta", "100.64.0.3", "127.0.0.3:51820"), "0.0.0.0/0"),
  };
  list[0].tunnel_ip_v6 = "fd7a::2";
  auto own = peer_info(h.own, "me", "100.64.0.1", std::nullopt);
  own.tunnel_ip_v6 = "fd7a::1";
  own.advertised_routes.push_back({"192.168.50.0/24", false});
  list.push_back(own);
  h.apply(list);
  ASSERT_FALSE(h.host->commands.empty());
  const auto a_index = h.peer(kA)->session_index;
  h.clear();

  h.apply(list);
  EXPECT_THAT(h.host->commands, IsEmpty());
  EXPECT_THAT(h.hooks.calls, IsEmpty());
  EXPECT_THAT(h.device.calls, IsEmpty());
  EXPECT_THAT(h.sends, IsEmpty());
  EXPECT_THAT(h.logs_containing("branch=EXISTING"), ::testing::SizeIs(2));
  EXPECT_EQ(h.peer(kA)->session_index, a_index);
}

// Whoever knows a receiver index can aim forged responses and data at that peer: the bases
// differ from run to run and from peer to peer, and leave the low byte to the session.
TEST(PeerListApply, SessionIndexBasesAreRandom) {
  std::set<std::uint32_t> seen;
  for (int run = 0; run < 4; ++run) {
    PeerListHarness h;
    h.apply({peer_info(kA, "alpha", "100.64.0.2", "127.0.0.2:51820"),
             peer_info(kB, "beta", "100.64.0.3", "127.0.0.3:51820")});
    for (const auto& key : {kA, kB}) {
      const std::uint32_t index = h.peer(key)->session_index;
      EXPECT_EQ(index & 0xFF, 0u);
      EXPECT_NE(index, 0u);
      seen.insert(index);
    }
  }
  EXPECT_EQ(seen.size(), 8u);
}

TEST(PeerListApply, ARemovedPeerLosesItsRoutesAndIndexEntries) {
  PeerListHarness h;
  const auto a =
      with_subnet(peer_info(kA, "alpha", "100.64.0.2", "127.0.0.2:51820"), "10.20.0.0/16");
  auto b = with_subnet(peer_info(kB, "beta", "100.64.0.3", "127.0.0.3:51820", "127.0.1.3:9"),
                       "10.30.0.0/16");
  b.tunnel_ip_v6 = "fd7a::3";
  h.apply({a, b});
  const auto b_index = h.peer(kB)->session_index;
  // Where the data plane registered them since: b roamed, and took over one of a's addresses.
  h.table.peer_by_endpoint.value.insert_or_assign(ep("127.0.9.3", 7), kB.peer_key());
  h.table.peer_by_endpoint.value.insert_or_assign(ep("127.0.0.2", 51820), kB.peer_key());
  h.table.peer_by_endpoint.value.insert_or_assign(ep("127.0.9.2", 7), kA.peer_key());
  h.clear();

  h.apply({a});
  EXPECT_FALSE(h.peer(kB));
  EXPECT_FALSE(h.table.peer_by_index.value.contains(b_index));
  // Every address of b goes, wherever it came from; a keeps its own, and the one b had taken
  // over is a's again (this list maps it).
  for (const auto& gone : {ep("127.0.0.3", 51820), ep("127.0.1.3", 9), ep("127.0.9.3", 7)})
    EXPECT_FALSE(h.table.peer_by_endpoint.value.contains(gone)) << gone;
  EXPECT_EQ(h.table.peer_by_endpoint.value.at(ep("127.0.0.2", 51820)), kA.peer_key());
  EXPECT_EQ(h.table.peer_by_endpoint.value.at(ep("127.0.9.2", 7)), kA.peer_key());
  EXPECT_EQ(h.table.peer_by_endpoint.value.size(), 2u);
  // The relay id stays: a late relay datagram finds no peer for it.
  EXPECT_TRUE(h.table.peer_by_relay_id.value.contains(dataplane::relay_id(kB.peer_key())));
  EXPECT_EQ(h.route("100.64.0.3"), nullptr);
  EXPECT_EQ(h.route("10.30.1.1"), nullptr);
  EXPECT_EQ(*h.route("10.20.1.1"), kA.peer_key());
  EXPECT_THAT(h.host->commands, ElementsAre("ip -4 route del 10.30.0.0/16 dev utun7 proto 147",
                                            "ip -6 route del fd7a::3/128 dev utun7 proto 147"));
  // No path re-test for a removal.
  EXPECT_THAT(h.hooks.calls, IsEmpty());
  EXPECT_EQ(h.applied, (AppliedPeerKeys{kA.public_key}));
  EXPECT_EQ(h.mesh_names.value.count("beta"), 0u);
}

TEST(PeerListApply, RevocationEmptiesEverything) {
  PeerListHarness h;
  auto own = peer_info(h.own, "me", "100.64.0.1", std::nullopt);
  own.tunnel_ip_v6 = "fd7a::1";
  h.apply({peer_info(kA, "alpha", "100.64.0.2", "127.0.0.2:51820"), own});
  h.apply({});
  EXPECT_TRUE(h.table.peers.value.empty());
  EXPECT_TRUE(h.table.route_table.value.empty());
  EXPECT_TRUE(h.applied.empty());
  EXPECT_TRUE(h.mesh_names.value.empty());
  // The mesh address stays until teardown.
  EXPECT_EQ(h.table.overlay_ipv6.value, asio::ip::make_address_v6("fd7a::1"));
}

TEST(PeerListApply, WithoutAcceptPeerRoutesOnlyThePeersThemselvesAreRouted) {
  PeerListSettings settings;
  settings.accept_peer_routes = false;
  PeerListHarness h(settings);
  auto a = with_subnet(peer_info(kA, "alpha", "100.64.0.2", "127.0.0.2:51820"), "10.20.0.0/16");
  a.advertised_routes.push_back({"0.0.0.0/0", true});
  a.resource_routes.push_back({7, "db", "10.99.0.5/32", {}});
  a.tunnel_ip_v6 = "fd7a::2";
  h.apply({a});

  const auto peer = h.peer(kA);
  EXPECT_THAT(peer->cells->routed_prefixes.value,
              ElementsAre(net("100.64.0.2/32"), net("fd7a::2/128")));
  EXPECT_TRUE(peer->cells->offers_exit_node);
  EXPECT_EQ(h.route("10.20.0.1"), nullptr);
  EXPECT_EQ(h.route("8.8.8.8"), nullptr);
  EXPECT_THAT(h.host->commands, ElementsAre("ip -6 route add fd7a::2/128 dev utun7 proto 147"));
}

TEST(PeerListApply, ExitNodeChoice) {
  struct Case {
    const char* name;
    std::optional<std::string> setting;
    bool a_accepts;
    bool b_accepts;
  };
  const Case cases[] = {
      {"absent", std::nullopt, true, true},
      {"empty", "", true, true},
      {"auto with spaces", "  auto\t", true, true},
      {"off", "off", false, false},
      {"other letter case counts as a key", "AUTO", false, false},
      {"Off in other case", "Off", false, false},
      {"names B", kB.text, false, true},
      {"names B with spaces", " " + kB.text + " ", false, true},
      {"names an unlisted key", kC.text, false, false},
      {"a device name never matches", "beta", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PeerListSettings settings;
    settings.exit_node = c.setting;
    PeerListHarness h(settings);
    h.apply({with_subnet(peer_info(kA, "alpha", "100.64.0.2", "127.0.0.2:51820"), "0.0.0.0/0"),
             with_subnet(peer_info(kB, "beta", "100.64.0.3", "127.0.0.3:51820"), "0.0.0.0/0")});
    const auto a = h.peer(kA);
    const auto b = h.peer(kB);
    EXPECT_EQ(a->cells->routed_prefixes.value.size(), c.a_accepts ? 2u : 1u);
    EXPECT_EQ(b->cells->routed_prefixes.value.size(), c.b_accepts ? 2u : 1u);
    EXPECT_TRUE(a->cells->offers_exit_node);
    EXPECT_TRUE(b->cells->offers_exit_node);
    const dataplane::PeerKey* exit = h.route("8.8.8.8");
    if (c.b_accepts) {
      // The later one in the list holds the default route.
      ASSERT_NE(exit, nullptr);
      EXPECT_EQ(*exit, kB.peer_key());
    } else if (c.a_accepts) {
      ASSERT_NE(exit, nullptr);
      EXPECT_EQ(*exit, kA.peer_key());
    } else {
      EXPECT_EQ(exit, nullptr);
    }
    EXPECT_EQ(h.underlay.exit_state.active, c.a_accepts || c.b_accepts);
  }
}

TEST(PeerListApply, TwoExitPeersAndTheLaterOneRemoved) {
  PeerListHarness h;
  const auto a = with_subnet(peer_info(kA, "alpha", "100.64.0.2", "127.0.0.2:51820"), "0.0.0.0/0");
  const auto b = with_subnet(peer_info(kB, "beta", "100.64.0.3", "127.0.0.3:51820"), "0.0.0.0/0");
  h.apply({a, b});
  EXPECT_EQ(*h.route("8.8.8.8"), kB.peer_key());
  h.clear();
  h.apply({a});
  // A re-enters its default route while it is updated, before B is removed; B's removal then
  // finds the entry no longer its own and leaves it and the exit node in place.
  EXPECT_EQ(*h.route("8.8.8.8"), kA.peer_key());
  EXPECT_TRUE(h.underlay.exit_state.active);
  for (const auto& command : h.host->commands)
    EXPECT_EQ(command.find("ip -4 route del"), std::string::npos) << command;
}

TEST(PeerListApply, HostPrefixFollowsTheTunnelAddressFamily) {
  struct Case {
    const char* tunnel_ip;
    const char* host_prefix;
    const char* inside;
    const char* outside;
  };
  const Case cases[] = {
      {"100.64.0.2", "100.64.0.2/32", "100.64.0.2", "100.64.0.3"},
      {"fd7a:115c::2", "fd7a:115c::2/128", "fd7a:115c::2", "fd7a:115c::3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tunnel_ip);
    PeerListHarness h;
    h.apply({peer_info(kA, "alpha", c.tunnel_ip, "127.0.0.2:51820")});
    EXPECT_THAT(h.peer(kA)->cells->routed_prefixes.value, ElementsAre(net(c.host_prefix)));
    EXPECT_EQ(*h.route(c.inside), kA.peer_key());
    EXPECT_EQ(h.route(c.outside), nullptr);
    // The peer's own address gets no OS route.
    EXPECT_THAT(h.host->commands, IsEmpty());
  }
}

TEST(PeerListApply, RelayOnlyPeersStartAndStayOnTheRelay) {
  for (const bool relay_only : {false, true}) {
    SCOPED_TRACE(relay_only);
    PeerListSettings settings;
    settings.relay_only = relay_only;
    PeerListHarness h(settings);
    const auto a = peer_info(kA, "alpha", "100.64.0.2", "127.0.0.2:51820");
    h.apply({a});
    EXPECT_EQ(h.peer(kA)->cells->on_relay.load(), relay_only);
    h.apply({a});
    EXPECT_EQ(h.peer(kA)->cells->on_relay.load(), relay_only);
  }
}

TEST(PeerListApply, UnparseableCidrsAreSkippedWithALogLine) {
  PeerListHarness h;
  auto a = peer_info(kA, "alpha", "100.64.0.2", "127.0.0.2:51820");
  const std::string sk = kA.text.substr(0, 12);
  a.advertised_routes = {
      {"10.20.0.0/33", false}, {" 10.21.0.0/16", false}, {"10.22.0.0/16", false}};
  a.resource_routes = {{1, "wiki", "banana", {}}, {2, "db", "10.99.0.5/32", {}}};
  a.resource_grants = std::vector<ResourceGrant>{
      {3, "10.50.0.0/16/", {{"tcp", 80, 80}}},
      {4, "10.51.0.0/16", {{"tcp", 443, 443}, {"icmp", std::nullopt, std::nullopt}}},
      {5, "10.52.0.0/16", {}},
  };
  a.port_rules = {{"udp", 53, 53}};
  h.apply({a});

  EXPECT_THAT(
      h.logs_containing("unparseable"),
      ElementsAre(
          "[tarnwick] peer " + sk + "... advertised unparseable CIDR 10.20.0.0/33, skipping",
          "[tarnwick] peer " + sk + "... advertised unparseable CIDR  10.21.0.0/16, skipping",
          "[tarnwick] peer " + sk + "... resource 'wiki' has unparseable CIDR banana, skipping",
          "[tarnwick] peer " + sk +
              "... has a grant with unparseable CIDR 10.50.0.0/16/, skipping"));
  const auto peer = h.peer(kA);
  EXPECT_THAT(peer->cells->routed_prefixes.value,
              ElementsAre(net("100.64.0.2/32"), net("10.22.0.0/16"), net("10.99.0.5/32")));
  const auto& rules = peer->cells->access_rules.value;
  ASSERT_EQ(rules.size(), 3u);
  EXPECT_EQ(rules[0].protocol, "udp");
  EXPECT_FALSE(rules[0].network);
  EXPECT_EQ(rules[1].port_start, 443);
  EXPECT_EQ(rules[1].network, net("10.51.0.0/16"));
  EXPECT_EQ(rules[2].protocol, "icmp");
  // A port rule for this device itself means its flows are recorded.
  EXPECT_TRUE(peer->cells->record_flows);
}

TEST(PeerListApply, EntriesThatCannotBePeers) {
  PeerListHarness h;
  auto bad_key = peer_info(kA, "bad key", "100.64.0.9", "127.0.0.9:1");
  bad_key.public_key_b64 = "AAAA";
  auto no_endpoint = peer_info(kB, "Quiet Box", "100.64.0.3", "not an address", "127.0.0.3");
  auto bad_ip = peer_info(kC, "bad ip", "100.64.0", "127.0.0.4:1");
  h.apply({peer_info(kB, "beta", "100.64.0.3", "127.0.0.3:51820")});
  h.clear();
  // B is listed again without a usable endpoint: it is removed.
  h.apply({bad_key, no_endpoint, bad_ip});
  EXPECT_TRUE(h.table.peers.value.empty());
  EXPECT_TRUE(h.applied.empty());
  // A peer without endpoints is still answerable by name.
  EXPECT_EQ(h.mesh_names.value.size(), 1u);
  EXPECT_EQ(h.mesh_names.value.at("quiet box"), asio::ip::make_address_v4("100.64.0.3"));
  EXPECT_THAT(h.logs, IsEmpty());
}

TEST(PeerListApply, MeshNamesAreLowercasedAndTheLaterEntryWins) {
  PeerListHarness h;
  h.apply({peer_info(kA, "Laptop.Home", "100.64.0.2", "127.0.0.2:1"),
           peer_info(kB, "LAPTOP.home", "100.64.0.3", "127.0.0.3:1"),
           peer_info(kC, "ÉCOLE", "fd7a::4", "127.0.0.4:1"),
           peer_info(h.own, "Ärger Box", "100.64.0.1", std::nullopt)});
  EXPECT_EQ(h.mesh_names.value.size(), 2u);
  EXPECT_EQ(h.mesh_names.value.at("laptop.home"), asio::ip::make_address_v4("100.64.0.3"));
  EXPECT_EQ(h.mesh_names.value.at("ärger box"), asio::ip::make_address_v4("100.64.0.1"));
  EXPECT_EQ(dns_resolver::mesh_name_key("İ"), "i\u0307");
}

TEST(PeerListApply, TheSameKeyTwiceUpdatesThePeerTheFirstCreated) {
  PeerListHarness h;
  h.apply({peer_info(kA, "first", "100.64.0.2", "127.0.0.2:1"),
           peer_info(kA, "second", "100.64.0.2", "127.0.0.2:1")});
  EXPECT_EQ(h.sends.size(), 1u);
  EXPECT_EQ(h.peer(kA)->cells->device_name.value, "second");
  EXPECT_THAT(h.logs_containing("branch=EXISTING"), ::testing::SizeIs(1));
}

TEST(PeerListApply, OwnEntry) {
  PeerListHarness h;
  auto own = peer_info(h.own, "me", "100.64.0.1", std::nullopt);
  own.tunnel_ip_v6 = "fd7a::1";
  own.advertised_routes = {{"192.168.50.0/24", false}, {"bad", false}};
  own.resource_routes = {{1, "nas", "192.168.60.5/32", {}}, {2, "bad", "nope/8", {}}};
  // A peer before the own entry is applied first.
  h.apply({peer_info(kA, "alpha", "100.64.0.2", "127.0.0.2:1"), own});
  EXPECT_EQ(h.logs.front().find("[tarnwick] add_or_update_peer"), 0u);
  EXPECT_THAT(h.device.calls, ElementsAre("add fd7a::1/48"));
  EXPECT_EQ(h.table.overlay_ipv6.value, asio::ip::make_address_v6("fd7a::1"));
  EXPECT_THAT(h.logs_containing("ipv6 mesh"),
              ElementsAre("[tarnwick] ipv6 mesh: this device is fd7a::1/48"));
  EXPECT_THAT(
      h.logs_containing("own "),
      ElementsAre("[tarnwick] own advertised route has unparseable CIDR bad, skipping",
                  "[tarnwick] own active resource route has unparseable CIDR nope/8, skipping"));
  EXPECT_THAT(h.table.own_routes.value,
              ElementsAre(net("192.168.50.0/24"), net("192.168.60.5/32")));
  EXPECT_EQ(h.hooks.count("nat on"), 1u);
  EXPECT_EQ(h.hooks.count("nat off"), 0u);
  // Without grants this device routes no resource.
  EXPECT_THAT(h.table.routed_resources.value, IsEmpty());
  EXPECT_FALSE(h.peer(h.own));

  // With an empty grant list the resource networks are routed; a change of routes keeps the
  // translation as it is.
  own.resource_grants = std::vector<ResourceGrant>{};
  own.advertised_routes = {{"192.168.51.0/24", false}};
  h.clear();
  h.apply({own});
  EXPECT_THAT(h.table.routed_resources.value, ElementsAre(net("192.168.60.5/32")));
  EXPECT_THAT(h.hooks.calls, IsEmpty());
  EXPECT_THAT(h.device.calls, IsEmpty());

  // Routes gone: translation off. The IPv6 address goes too.
  own.advertised_routes.clear();
  own.resource_routes.clear();
  own.tunnel_ip_v6 = std::nullopt;
  h.clear();
  h.apply({own});
  EXPECT_THAT(h.hooks.calls, ElementsAre("nat off"));
  EXPECT_THAT(h.device.calls, ElementsAre("remove fd7a::1"));
  EXPECT_FALSE(h.table.overlay_ipv6.value);
  EXPECT_THAT(
      h.logs_containing("ipv6 mesh"),
      ElementsAre("[tarnwick] ipv6 mesh: fd7a::1 withdrawn - this device is IPv4-only again"));

  // A list without the own entry leaves all of it alone.
  h.table.own_routes.value = {net("10.0.0.0/8")};
  h.clear();
  h.apply({});
  EXPECT_THAT(h.table.own_routes.value, ElementsAre(net("10.0.0.0/8")));
  EXPECT_THAT(h.hooks.calls, IsEmpty());
}

TEST(PeerListApply, OwnRoutesAreNotAdvertisedWhenTheSettingIsOff) {
  PeerListSettings settings;
  settings.advertise_own_routes = false;
  PeerListHarness h(settings);
  auto own = peer_info(h.own, "me", "100.64.0.1", std::nullopt);
  own.advertised_routes = {{"192.168.50.0/24", false}, {"bad", false}};
  own.resource_routes = {{1, "nas", "192.168.60.5/32", {}}};
  own.resource_grants = std::vector<ResourceGrant>{};
  h.apply({own});
  EXPECT_THAT(h.table.own_routes.value, IsEmpty());
  EXPECT_THAT(h.hooks.calls, IsEmpty());
  EXPECT_THAT(h.logs_containing("unparseable"), ::testing::SizeIs(1));
  EXPECT_THAT(h.table.routed_resources.value, ElementsAre(net("192.168.60.5/32")));
}

// An own address that would take the host's loopback or another unusable address onto the
// adapter is never put there.
TEST(PeerListApply, AnUnusableOwnIpv6AddressIsRefused) {
  for (const char* address : {"::1", "fe80::1", "ff02::1", "::"}) {
    PeerListHarness h;
    auto own = peer_info(h.own, "me", "100.64.0.1", std::nullopt);
    own.tunnel_ip_v6 = address;
    h.apply({own});
    EXPECT_THAT(h.device.calls, IsEmpty()) << address;
    EXPECT_FALSE(h.table.overlay_ipv6.value) << address;
    EXPECT_THAT(h.logs_containing("ipv6 mesh"),
                ElementsAre(fmt::format("[tarnwick] ipv6 mesh: could not put {}/48 on the adapter "
                                        "(invalid tunnel address {}) - this device stays "
                                        "IPv4-only and its peers are not routed to it over IPv6",
                                        address, address)));
  }
}

TEST(PeerListApply, OwnIpv6AddressFailures) {
  PeerListHarness h;
  auto own = peer_info(h.own, "me", "100.64.0.1", std::nullopt);
  own.tunnel_ip_v6 = "fd7a::1";
  h.device.add_failure = "File exists";
  h.apply({own});
  EXPECT_FALSE(h.table.overlay_ipv6.value);
  EXPECT_THAT(h.logs_containing("ipv6 mesh"),
              ElementsAre("[tarnwick] ipv6 mesh: could not put fd7a::1/48 on the adapter (File "
                          "exists) - this device stays IPv4-only and its peers are not routed to "
                          "it over IPv6"));
  // Not stored, so the next list tries again.
  h.device.add_failure.reset();
  h.clear();
  h.apply({own});
  EXPECT_THAT(h.device.calls, ElementsAre("add fd7a::1/48"));

  // A second address is added; the first stays on the adapter.
  own.tunnel_ip_v6 = "fd7a::99";
  h.clear();
  h.apply({own});
  EXPECT_THAT(h.device.calls, ElementsAre("add fd7a::99/48"));

  // Unreadable counts as absent; a failed removal is not tried again.
  own.tunnel_ip_v6 = "fd7a::zz";
  h.device.remove_failure = "Cannot assign requested address";
  h.clear();
  h.apply({own});
  h.apply({own});
  EXPECT_THAT(h.device.calls, ElementsAre("remove fd7a::99"));
  EXPECT_THAT(h.logs_containing("ipv6 mesh"),
              ElementsAre("[tarnwick] ipv6 mesh: could not take fd7a::99 off the adapter (Cannot "
                          "assign requested address) - this device has stopped answering on it, "
                          "but the address is still configured"));
}

}  // namespace
}  // namespace tarnwick_core

namespace tarnwick_core {
namespace {

// The route changes of one list go to the host as one batch; a route the host refuses is
// logged as its own failure and the others still apply. An exit route in the list runs its
// own steps where it stands: the changes queued before it first, those after it in a batch
// of their own.
TEST(PeerListApply, RouteChangesOfAListAreOneBatchInListOrder) {
  PeerListHarness h;
  h.host->failures["ip -4 route add 10.21.0.0/16 dev utun7 proto 147"] =
      "RTNETLINK answers: File exists";
  const auto a =
      with_subnet(peer_info(kA, "alpha", "100.64.0.2", "127.0.0.2:51820"), "10.20.0.0/16");
  const auto b =
      with_subnet(peer_info(kB, "beta", "100.64.0.3", "127.0.0.3:51820"), "10.21.0.0/16");
  const auto c =
      with_subnet(peer_info(kC, "gamma", "100.64.0.4", "127.0.0.4:51820"), "10.22.0.0/16");
  h.apply({a, b, c});
  EXPECT_THAT(h.host->batches, ElementsAre("route add 10.20.0.0/16 dev utun7 proto 147\n"
                                           "route add 10.21.0.0/16 dev utun7 proto 147\n"
                                           "route add 10.22.0.0/16 dev utun7 proto 147\n"));
  EXPECT_THAT(h.logs_of_host("OS route"),
              ElementsAre("[tarnwick] added OS route for 10.20.0.0/16 via utun7",
                          "[tarnwick] failed to add OS route for 10.21.0.0/16 via utun7: "
                          "RTNETLINK answers: File exists",
                          "[tarnwick] added OS route for 10.22.0.0/16 via utun7"));
  EXPECT_EQ(h.hooks.count("refuse paths"), 1u);

  // b becomes an exit node and a and c change their subnets; then b and c leave.
  h.clear();
  auto a2 = with_subnet(a, "10.30.0.0/16");
  a2.advertised_routes.erase(a2.advertised_routes.begin());
  auto b2 = with_subnet(b, "0.0.0.0/0");
  auto c2 = with_subnet(c, "10.32.0.0/16");
  c2.advertised_routes.erase(c2.advertised_routes.begin());
  h.apply({a2, b2, c2});
  EXPECT_THAT(h.host->batches, ElementsAre("route del 10.20.0.0/16 dev utun7 proto 147\n"
                                           "route add 10.30.0.0/16 dev utun7 proto 147\n",
                                           "route del 10.22.0.0/16 dev utun7 proto 147\n"
                                           "route add 10.32.0.0/16 dev utun7 proto 147\n"));
  const auto first_split = std::find(h.host->commands.begin(), h.host->commands.end(),
                                     "ip -4 route add 0.0.0.0/1 dev utun7 proto 147");
  ASSERT_NE(first_split, h.host->commands.end());
  EXPECT_EQ(h.host->commands.front(), "ip -4 route del 10.20.0.0/16 dev utun7 proto 147");
  EXPECT_EQ(h.host->commands.back(), "ip -4 route add 10.32.0.0/16 dev utun7 proto 147");
  EXPECT_EQ(h.hooks.count("refuse paths"), 1u);
}

// A long list gives the runtime back between peers: a task standing for the data plane runs
// while the list is applied and finds each peer usable as soon as it is in the table, while the
// name table changes in one step at the end. A second list, awaited after the first as the
// control session does, finds the first one whole.
TEST(PeerListApply, ALongListLetsOtherTasksRunBetweenPeers) {
  PeerListHarness h;
  h.context.yield_budget = std::chrono::microseconds{0};
  std::vector<tarnwick_test::TestKey> keys;
  std::vector<PeerInfo> peers;
  constexpr int kPeers = 40;
  for (int i = 0; i < kPeers; ++i) keys.emplace_back(static_cast<std::uint8_t>(10 + i));
  for (int i = 0; i < kPeers; ++i) {
    peers.push_back(with_subnet(
        peer_info(keys[i], fmt::format("device-{}", i), fmt::format("100.64.1.{}", i + 2),
                  fmt::format("127.0.2.{}:51820", i + 2)),
        fmt::format("10.{}.0.0/16", 100 + i).c_str()));
  }

  int push = 1;  // the list being applied; 0 once both are
  std::set<std::size_t> sizes_seen;
  std::size_t names_seen_during_first = 0;
  std::size_t usable_while_applying = 0;
  std::size_t runs = 0;
  auto probe = [&]() -> asio::awaitable<void> {
    while (push != 0) {
      ++runs;
      sizes_seen.insert(h.table.peers.value.size());
      if (push == 1) names_seen_during_first += h.mesh_names.value.size();
      // What the receiver does for a datagram of the first peer.
      if (co_await dataplane::copy_peer(h.table, keys[0].peer_key())) ++usable_while_applying;
      co_await tarnwick_test::yield();
    }
  };
  auto pushes = [&]() -> asio::awaitable<void> {
    co_await apply_peer_list(h.context, h.applied, h.own.text, peers);
    EXPECT_EQ(h.mesh_names.value.size(), static_cast<std::size_t>(kPeers));
    // The second push: half the peers leave.
    push = 2;
    peers.resize(kPeers / 2);
    co_await apply_peer_list(h.context, h.applied, h.own.text, peers);
    push = 0;
  };
  asio::co_spawn(h.ioc, probe(), asio::detached);
  tarnwick_test::run_to_end(h.ioc, pushes());

  // The table grew and shrank peer by peer under the probe's eyes.
  EXPECT_GT(runs, static_cast<std::size_t>(kPeers));
  EXPECT_TRUE(sizes_seen.contains(kPeers / 4)) << sizes_seen.size();
  EXPECT_TRUE(sizes_seen.contains(kPeers - 3)) << sizes_seen.size();
  EXPECT_GT(usable_while_applying, 0u);
  // Names only appear once the first list is whole.
  EXPECT_EQ(names_seen_during_first, 0u);
  EXPECT_EQ(h.table.peers.value.size(), static_cast<std::size_t>(kPeers / 2));
  EXPECT_EQ(h.mesh_names.value.size(), static_cast<std::size_t>(kPeers / 2));
  EXPECT_EQ(h.host->batches.size(), 2u);
  EXPECT_EQ(h.logs_of_host("removed OS route").size(), static_cast<std::size_t>(kPeers / 2));
}

}  // namespace
}  // namespace tarnwick_core
