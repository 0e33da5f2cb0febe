#include "config_agent/peer_entry.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config_agent/peer_list_fixture.hpp"

namespace tarnwick_core {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using tarnwick_test::ep;
using tarnwick_test::kA;
using tarnwick_test::kB;
using tarnwick_test::net;
using tarnwick_test::peer_info;
using tarnwick_test::PeerListHarness;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(PeerEntry, EndpointOnUpdate) {
  struct Case {
    const char* name;
    bool confirmed;
    udp::endpoint current;
    udp::endpoint expected;
  };
  const Case cases[] = {
      {"never heard from: back to the first candidate", false, ep("127.0.1.2", 41641),
       ep("127.0.0.2", 51820)},
      {"heard from at a listed address: stays", true, ep("127.0.1.2", 41641),
       ep("127.0.1.2", 41641)},
      {"roamed to an unlisted address: back to the first candidate", true, ep("127.0.5.5", 777),
       ep("127.0.0.2", 51820)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PeerListHarness h;
    const auto a = peer_info(kA, "alpha", "100.64.0.2", "127.0.0.2:51820", "127.0.1.2:41641");
    h.apply({a});
    auto peer = h.peer(kA);
    peer->cells->endpoint_confirmed = c.confirmed;
    peer->cells->endpoint.value = c.current;
    h.apply({a});
    EXPECT_EQ(peer->cells->endpoint.value, c.expected);
    EXPECT_EQ(peer->cells->endpoint_confirmed.load(), c.confirmed);
  }
}

TEST(PeerEntry, UpdateRefreshesTheCellsAndKeepsTheSession) {
  PeerListHarness h;
  auto a = peer_info(kA, "alpha", "100.64.0.2", "127.0.0.2:51820", "127.0.1.2:41641");
  h.apply({a});
  const auto before = h.peer(kA);
  wireguard::Session* session = before->cells->session.get();

  a.device_name = "alpha-2";
  a.os = "linux";
  a.lan_endpoint = "127.0.0.22:51820";
  a.inbound_replies_only = true;
  a.port_rules = {{"tcp", 22, 22}};
  // The tunnel address changes while the key stays: the entry keeps its session and index
  // and takes the new address.
  a.tunnel_ip = "100.64.0.20";
  h.clear();
  h.apply({a});

  const auto after = h.peer(kA);
  EXPECT_EQ(after->cells.get(), before->cells.get());
  EXPECT_EQ(after->cells->session.get(), session);
  EXPECT_EQ(after->session_index, before->session_index);
  EXPECT_EQ(after->tunnel_ip, asio::ip::make_address("100.64.0.20"));
  EXPECT_EQ(after->cells->device_name.value, "alpha-2");
  EXPECT_EQ(after->cells->os.value, "linux");
  EXPECT_THAT(after->cells->candidate_endpoints.value,
              ElementsAre(ep("127.0.0.22", 51820), ep("127.0.1.2", 41641)));
  EXPECT_TRUE(after->cells->replies_only);
  EXPECT_TRUE(after->cells->record_flows);
  ASSERT_EQ(after->cells->access_rules.value.size(), 1u);
  EXPECT_THAT(after->cells->routed_prefixes.value, ElementsAre(net("100.64.0.20/32")));
  EXPECT_EQ(*h.route("100.64.0.20"), kA.peer_key());
  EXPECT_EQ(h.route("100.64.0.2"), nullptr);
  // The address it no longer lists keeps its entry; the new one is added.
  EXPECT_EQ(h.table.peer_by_endpoint.value.at(ep("127.0.0.2", 51820)), kA.peer_key());
  EXPECT_EQ(h.table.peer_by_endpoint.value.at(ep("127.0.0.22", 51820)), kA.peer_key());
  EXPECT_THAT(h.sends, IsEmpty());
  // The old host route came off the old list and the new one off the new list: no command.
  EXPECT_THAT(h.host->commands, IsEmpty());
}

// A changed mesh address: the stored address follows it, so the lists after the change find
// the new host routes where they expect them and run no command for them.
TEST(PeerEntry, AChangedMeshAddressLeavesNoRouteCommandForLaterLists) {
  PeerListHarness h;
  auto a = peer_info(kA, "alpha", "100.64.0.2", "127.0.0.2:51820");
  a.tunnel_ip_v6 = "fd7a:115c::2";
  a.advertised_routes = {{"10.20.0.0/16", false}};
  h.apply({a});
  EXPECT_THAT(h.host->commands,
              ElementsAre("ip -4 route add 10.20.0.0/16 dev utun7 proto 147",
                          "ip -6 route add fd7a:115c::2/128 dev utun7 proto 147"));

  a.tunnel_ip = "100.64.0.20";
  a.tunnel_ip_v6 = "fd7a:115c::20";
  h.clear();
  h.apply({a});
  EXPECT_THAT(h.host->commands,
              ElementsAre("ip -6 route del fd7a:115c::2/128 dev utun7 proto 147",
                          "ip -6 route add fd7a:115c::20/128 dev utun7 proto 147"));
  const auto peer = h.peer(kA);
  EXPECT_EQ(peer->tunnel_ip, asio::ip::make_address("100.64.0.20"));
  EXPECT_EQ(peer->tunnel_ip_v6, asio::ip::make_address_v6("fd7a:115c::20"));

  for (int list = 0; list < 2; ++list) {
    h.clear();
    h.apply({a});
    EXPECT_THAT(h.host->commands, IsEmpty()) << "list " << list;
  }
  EXPECT_EQ(*h.route("100.64.0.20"), kA.peer_key());
  EXPECT_EQ(h.route("100.64.0.2"), nullptr);
}

TEST(PeerEntry, AChangedSubnetIsOneRemovalThenOneAddition) {
  PeerListHarness h;
  auto a = peer_info(kA, "alpha", "100.64.0.2", "127.0.0.2:51820");
  a.advertised_routes = {{"10.20.0.0/16", false}, {"10.21.0.0/16", false}};
  h.apply({a});
  h.clear();
  a.advertised_routes = {{"10.20.0.0/16", false}, {"10.22.0.0/16", false}};
  h.apply({a});
  EXPECT_THAT(h.host->commands, ElementsAre("ip -4 route del 10.21.0.0/16 dev utun7 proto 147",
                                            "ip -4 route add 10.22.0.0/16 dev utun7 proto 147"));
  EXPECT_THAT(h.hooks.calls, ElementsAre("refuse paths"));
  EXPECT_EQ(h.route("10.21.0.1"), nullptr);
  EXPECT_EQ(*h.route("10.22.0.1"), kA.peer_key());
}

TEST(PeerEntry, ASubnetOfTwoPeersBelongsToTheLaterOne) {
  PeerListHarness h;
  const auto a = peer_info(kA, "alpha", "100.64.0.2", "127.0.0.2:51820");
  const auto b = peer_info(kB, "beta", "100.64.0.3", "127.0.0.3:51820");
  auto a_sub = a;
  auto b_sub = b;
  a_sub.advertised_routes = b_sub.advertised_routes = {{"10.40.0.0/16", false}};
  h.apply({a_sub, b_sub});
  EXPECT_EQ(*h.route("10.40.0.1"), kB.peer_key());
  h.clear();
  h.apply({a_sub, b_sub});
  // Each finds the entry held by the other, so neither owns it: both add it again. Both ask
  // for the ICE re-test; it runs once, after the list's route changes.
  EXPECT_THAT(h.host->commands, ElementsAre("ip -4 route add 10.40.0.0/16 dev utun7 proto 147",
                                            "ip -4 route add 10.40.0.0/16 dev utun7 proto 147"));
  EXPECT_THAT(h.hooks.calls, ElementsAre("refuse paths"));
  EXPECT_EQ(*h.route("10.40.0.1"), kB.peer_key());
}

TEST(PeerEntry, AddressesInsideTheTunnelAreNotOfferedToIce) {
  PeerListHarness h;
  const auto a = peer_info(kA, "alpha", "100.64.0.2", "127.0.0.2:51820");
  auto b = peer_info(kB, "beta", "100.64.0.3", "100.64.0.7:51820", "10.20.5.5:41641");
  auto a_sub = a;
  a_sub.advertised_routes = {{"10.20.0.0/16", false}, {"0.0.0.0/0", false}};
  h.apply({a_sub, b});
  const std::string sk = kB.text.substr(0, 12);
  EXPECT_THAT(h.logs_containing("not offering"),
              ElementsAre("[tarnwick] ice: not offering [100.64.0.7:51820, 10.20.5.5:41641] to "
                          "ICE for peer " +
                          sk +
                          "... - inside the tunnel (a mesh address or a route this device "
                          "accepted)"));
  EXPECT_THAT(h.hooks.remote_candidates, ElementsAre(ep("127.0.0.2", 51820)));
  // The handshake still goes to both.
  ASSERT_EQ(h.sends.size(), 3u);
  EXPECT_EQ(h.sends[1].first, ep("100.64.0.7", 51820));
  EXPECT_EQ(h.sends[2].first, ep("10.20.5.5", 41641));

  // Only a default route does not make an address inside.
  PeerListHarness exit_only;
  auto a_exit = a;
  a_exit.advertised_routes = {{"0.0.0.0/0", false}};
  exit_only.apply({a_exit, peer_info(kB, "beta", "100.64.0.3", "10.20.5.5:41641")});
  EXPECT_THAT(exit_only.logs_containing("not offering"), IsEmpty());
  EXPECT_EQ(exit_only.hooks.remote_candidates.size(), 2u);
}

TEST(PeerEntry, RefusedCandidatesAndFailedSendsAreLoggedAndTheRestGoesOn) {
  PeerListHarness h;
  h.hooks.refused[ep("127.0.0.2", 51820)] = "invalid ip 127.0.0.2";
  h.send_failures[ep("127.0.0.2", 51820)] = "Network is unreachable";
  h.apply({peer_info(kA, "alpha", "100.64.0.2", "127.0.0.2:51820", "127.0.1.2:41641")});
  EXPECT_THAT(h.logs_containing("rejected"),
              ElementsAre("[tarnwick] ice: rejected observed remote address 127.0.0.2:51820: "
                          "invalid ip 127.0.0.2"));
  EXPECT_THAT(h.hooks.remote_candidates, ElementsAre(ep("127.0.1.2", 41641)));
  EXPECT_THAT(h.logs_containing("initial handshake"),
              ElementsAre("[tarnwick] failed to send initial handshake init to 127.0.0.2:51820: "
                          "Network is unreachable",
                          "[tarnwick] sent initial handshake init to 127.0.1.2:41641 "
                          "(local_index=" +
                              std::to_string(h.peer(kA)->session_index) + ")"));
  ASSERT_EQ(h.sends.size(), 1u);
}

// The ICE task reads its idle peers only now and then: a peer the list brings, or whose
// addresses it changes, wakes it, or the peer's first announce and checks would wait for the
// next whole pass (a second's delay to every first path).
TEST(PeerEntry, ANewPeerAndNewAddressesWakeTheIceTask) {
  PeerListHarness h;
  auto a = peer_info(kA, "alpha", "100.64.0.2", "127.0.0.2:51820", "127.0.1.2:41641");
  const std::uint64_t at_start = h.table.ice_wakeups.load();
  h.apply({a});
  const std::uint64_t after_new = h.table.ice_wakeups.load();
  EXPECT_GT(after_new, at_start);
  a = peer_info(kA, "alpha", "100.64.0.2", "127.0.0.3:51820", "127.0.1.2:41641");
  h.apply({a});
  EXPECT_GT(h.table.ice_wakeups.load(), after_new);
}

TEST(PeerEntry, ARemovedKeyListedAgainIsANewEntry) {
  PeerListHarness h;
  const auto a = peer_info(kA, "alpha", "100.64.0.2", "127.0.0.2:51820");
  h.apply({a});
  const auto first = h.peer(kA)->session_index;
  h.apply({});
  h.apply({a});
  EXPECT_NE(h.peer(kA)->session_index, first);
  EXPECT_EQ(h.sends.size(), 2u);
  EXPECT_EQ(h.table.peer_by_index.value.size(), 1u);
}

}  // namespace
}  // namespace tarnwick_core
