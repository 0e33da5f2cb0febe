// Candidates of this device, their SDP text and the parser of the peer's.
#include "ice/candidate.hpp"

#include <gtest/gtest.h>

#include <string>

#include "ice/ice_state.hpp"

namespace {

using namespace tarnwick_core::ice;
namespace ip = boost::asio::ip;

// make_address throws on text that is not an address, so a mistyped literal fails the test that
// uses it.
ip::udp::endpoint ep(const char* address, unsigned short port) {
  return {ip::make_address(address), port};
}

TEST(Candidate, HostAndReflexiveSdpRoundTrip) {
  auto host = make_host_candidate(ep("10.0.0.1", 51820));
  ASSERT_TRUE(host.ok()) << host.error();
  // Only the host candidate gets a ufrag, so the loop below round-trips text both with and without
  // that extension.
  host->ufrag = "abcd";
  const std::string sdp = candidate_sdp(*host);
  EXPECT_EQ(sdp, fmt::format("candidate:{} 1 udp {} 10.0.0.1 51820 typ host ufrag abcd",
                             host->foundation, host->priority));
  // The first endpoint is the candidate's own address; the second is its base, which the text
  // carries as raddr and rport.
  auto srflx = make_server_reflexive_candidate(ep("203.0.113.5", 40000), ep("10.0.0.1", 51820));
  ASSERT_TRUE(srflx.ok());
  const std::string srflx_sdp = candidate_sdp(*srflx);
  EXPECT_NE(srflx_sdp.find(" typ srflx raddr 10.0.0.1 rport 51820"), std::string::npos)
      << srflx_sdp;
  for (const Candidate& c : {*host, *srflx}) {
    auto back = parse_candidate_sdp(candidate_sdp(c));
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(back->address, c.address);
    EXPECT_EQ(back->related, c.related);
    EXPECT_EQ(back->priority, c.priority);
    EXPECT_EQ(back->foundation, c.foundation);
    EXPECT_EQ(back->type, c.type);
    EXPECT_EQ(back->ufrag, c.ufrag);
  }
  EXPECT_GT(host->priority, srflx->priority);
  auto v6 = make_host_candidate(ep("2001:db8::1", 51820));
  ASSERT_TRUE(v6.ok());
  EXPECT_GT(host->priority, v6->priority);  // IPv4 first
}

TEST(Candidate, ParsesOtherWritersAndRefusesNonsense) {
  // As other agents write them: upper-case transport, generation extension, no ufrag.
  auto other = parse_candidate_sdp(
      "a=candidate:0fbe1c 1 UDP 2130706431 192.168.1.20 50000 typ host generation 0");
  ASSERT_TRUE(other.ok()) << other.error();
  EXPECT_EQ(other->address, ep("192.168.1.20", 50000));
  EXPECT_FALSE(other->ufrag);
  // The candidate lines fail in this order: no value after typ, component 2, tcp, a priority that
  // is no number, an octet of 300, a port above 65535, an unknown type, raddr without rport, and a
  // raddr that does not parse.
  const char* bad[] = {
      "",
      "candidate:1 1 udp 1 10.0.0.1 5 typ",
      "candidate:1 2 udp 1 10.0.0.1 5 typ host",
      "candidate:1 1 tcp 1 10.0.0.1 5 typ host",
      "candidate:1 1 udp x 10.0.0.1 5 typ host",
      "candidate:1 1 udp 1 10.0.0.300 5 typ host",
      "candidate:1 1 udp 1 10.0.0.1 70000 typ host",
      "candidate:1 1 udp 1 10.0.0.1 5 typ magic",
      "candidate:1 1 udp 1 10.0.0.1 5 typ srflx raddr 10.0.0.2",
      "candidate:1 1 udp 1 10.0.0.1 5 typ srflx raddr nope rport 5",
  };
  for (const char* text : bad) EXPECT_FALSE(parse_candidate_sdp(text).ok()) << text;
}

TEST(Candidate, UnusableAddressesAreRefusedWithTheirText) {
  struct Case {
    const char* address;
    bool ok;
  };
  // The refused entries are link-local, multicast, unspecified and broadcast addresses; one
  // ordinary address of each IP version must pass.
  const Case cases[] = {{"10.0.0.1", true}, {"169.254.1.1", false},     {"224.0.0.1", false},
                        {"0.0.0.0", false}, {"255.255.255.255", false}, {"::", false},
                        {"ff02::1", false}, {"2001:db8::1", true}};
  for (const Case& c : cases) {
    auto made = make_host_candidate(ep(c.address, 1));
    EXPECT_EQ(made.ok(), c.ok) << c.address;
    if (!made.ok()) {
      // The whole message is compared, so an address in the table must be spelled the way the
      // error prints it.
      EXPECT_EQ(made.error(), fmt::format("invalid ip {}", c.address));
    }
  }
  // Both addresses are usable on their own, so the refusal can only come from mixing IPv4 with
  // IPv6.
  auto mixed = make_server_reflexive_candidate(ep("203.0.113.5", 1), ep("2001:db8::1", 1));
  ASSERT_FALSE(mixed.ok());
  EXPECT_EQ(mixed.error(), "addr and base are different IP versions");
}

TEST(IceState, RoleFollowsKeyOrderAndLocalCandidatesAreAnnounced) {
  // The keys differ only in their first byte, 1 against 2. The two agents get them in swapped
  // order, and the one whose first argument is the lower key must control.
  tarnwick_core::crypto::X25519Key low{}, high{};
  low[0] = 0x01;
  high[0] = 0x02;
  const auto now = tarnwick_core::runtime::Instant{};
  IceState a = new_ice_agent(low, high, now);
  IceState b = new_ice_agent(high, low, now);
  EXPECT_TRUE(a.agent->controlling());
  EXPECT_FALSE(b.agent->controlling());
  ASSERT_EQ(a.pending_signals.size(), 1u);
  // This is a copy because the candidates added below grow pending_signals, which may move its
  // elements.
  const auto creds = std::get<tarnwick_core::signal::Creds>(a.pending_signals[0]);
  EXPECT_EQ(creds.ufrag.size(), 16u);
  EXPECT_EQ(creds.pass.size(), 22u);
  EXPECT_EQ(a.state_name, "new");

  // Without a base the endpoint becomes a host candidate; with one, as further down, it becomes
  // server reflexive.
  EXPECT_TRUE(add_local_candidate(a, ep("10.0.0.1", 5), std::nullopt));
  EXPECT_FALSE(add_local_candidate(a, ep("10.0.0.1", 5), std::nullopt));  // redundant
  EXPECT_FALSE(add_local_candidate(a, ep("169.254.1.1", 5), std::nullopt));
  EXPECT_FALSE(add_local_candidate(a, ep("203.0.113.1", 5), ep("2001:db8::1", 5)));
  EXPECT_TRUE(add_local_candidate(a, ep("203.0.113.1", 5), ep("10.0.0.1", 5)));
  // Two of the five adds succeed. Each success stores one SDP line and queues one signal, so the
  // queue holds the credentials plus two candidates; refused adds leave both lists unchanged.
  ASSERT_EQ(a.local_candidate_sdps.size(), 2u);
  EXPECT_EQ(a.pending_signals.size(), 3u);
  // The candidate text carries the same ufrag as the announced credentials.
  EXPECT_NE(a.local_candidate_sdps[0].find(" ufrag " + creds.ufrag), std::string::npos);
}

// Stands in for the route table: the longest match's prefix length for one address.
struct OneRoute {
  tarnwick_core::IpNetwork network;
  struct Match {
    std::uint8_t length;
  };
  // The length is returned, not just a yes or no, so that a caller can tell a /0 match from a more
  // specific one.
  std::optional<Match> lookup_match(const ip::address& a) const {
    if (network.contains(a)) return Match{network.prefix_length()};
    return std::nullopt;
  }
};

TEST(IceState, InsideTheTunnel) {
  const auto mesh = tarnwick_core::IpNetwork::make(ip::make_address("10.77.0.1"), 16);
  const OneRoute accepted{*tarnwick_core::IpNetwork::make(ip::make_address("10.1.0.0"), 16)};
  const OneRoute exit{*tarnwick_core::IpNetwork::make(ip::make_address("0.0.0.0"), 0)};
  EXPECT_TRUE(lies_inside_tunnel(ip::make_address("10.1.2.3"), std::nullopt, &accepted));
  EXPECT_FALSE(lies_inside_tunnel(ip::make_address("10.1.2.3"), std::nullopt, &exit));
  EXPECT_TRUE(lies_inside_tunnel<OneRoute>(ip::make_address("10.77.9.9"), mesh, nullptr));
  EXPECT_FALSE(lies_inside_tunnel(ip::make_address("10.2.0.1"), mesh, &accepted));
}

}  // namespace
