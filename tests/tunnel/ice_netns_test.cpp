// ICE end to end: two whole tunnels, each behind a NAT of its own, listed by the server only at
// private addresses the other cannot reach (the lab of support/nat_mesh.hpp). The direct path
// comes from ICE; the relay takes over while there is none.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "support/nat_mesh.hpp"
#include "support/netns.hpp"
#include "support/temp_dir.hpp"

#ifndef TARNWICK_TUNNEL
#error "TARNWICK_TUNNEL must name the tarnwick-tunnel tool"
#endif
#ifndef TARNWICK_PROBE_RESPONDER
#error "TARNWICK_PROBE_RESPONDER must name the probe responder double"
#endif

namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using tarnwick_test::Child;
using tarnwick_test::count_in_file;
using tarnwick_test::ping_reachable;
using tarnwick_test::read_file;
using tarnwick_test::wait_for_text;

class IceNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    TARNWICK_REQUIRE_NETNS();
    ASSERT_TRUE(mesh_.build());
    ASSERT_TRUE(mesh_.start_tunnels());
    ASSERT_TRUE(wait_for_text(a_.log, mesh_.nominated_line(b_), 1, 30s)) << mesh_.logs();
    ASSERT_TRUE(wait_for_text(b_.log, mesh_.nominated_line(a_), 1, 30s)) << mesh_.logs();
  }
  void TearDown() override { mesh_.stop(); }

  tarnwick_test::TempDir dir_;
  tarnwick_test::NatMesh mesh_{TARNWICK_TUNNEL, TARNWICK_PROBE_RESPONDER, dir_.path()};
  tarnwick_test::NatDevice& a_ = mesh_.a;
  tarnwick_test::NatDevice& b_ = mesh_.b;
};

TEST_F(IceNetns, BothNatsAreCrossedDirectlyAndTheRelayCarriesNothing) {
  // The listed addresses lead nowhere.
  EXPECT_NE(mesh_.lab.exec(a_.ns, "ping -c 1 -W 1 192.168.20.2 >/dev/null 2>&1"), 0);
  ASSERT_TRUE(ping_reachable(a_.ns, b_.mesh_ip)) << mesh_.logs();
  ASSERT_TRUE(ping_reachable(b_.ns, a_.mesh_ip)) << mesh_.logs();
  const int relayed = mesh_.relay_forwarded();
  Child server({"ip", "netns", "exec", b_.ns, "iperf3", "-s", "-1", "-B", b_.mesh_ip},
               dir_.path() / "iperf-server.log");
  bool listening = false;
  for (int i = 0; i < 100 && !listening; ++i) {
    listening = mesh_.lab.exec(b_.ns, "ss -Hltn sport = :5201 | grep -q 5201") == 0;
    if (!listening) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(listening);
  const auto out = dir_.path() / "iperf.log";
  EXPECT_EQ(
      mesh_.lab.exec(a_.ns, fmt::format("iperf3 -c {} -t 10 > {} 2>&1", b_.mesh_ip, out.string())),
      0)
      << read_file(out);
  EXPECT_EQ(mesh_.relay_forwarded(), relayed);
  for (const auto* d : {&a_, &b_}) EXPECT_EQ(count_in_file(d->log, "falling back to the relay"), 0);
}

TEST_F(IceNetns, BlockedBetweenTheNatsBothFallBackToTheRelayAndReturn) {
  ASSERT_TRUE(ping_reachable(a_.ns, b_.mesh_ip)) << mesh_.logs();
  ASSERT_EQ(mesh_.block_between_nats(true), 0);
  for (const auto* d : {&a_, &b_}) {
    ASSERT_TRUE(
        wait_for_text(d->log, "has no direct path after 15s - falling back to the relay", 1, 60s))
        << mesh_.logs();
  }
  EXPECT_TRUE(ping_reachable(a_.ns, b_.mesh_ip)) << mesh_.logs();
  EXPECT_TRUE(ping_reachable(b_.ns, a_.mesh_ip)) << mesh_.logs();
  ASSERT_EQ(mesh_.block_between_nats(false), 0);
  for (const auto* d : {&a_, &b_}) {
    EXPECT_TRUE(wait_for_text(d->log, "has a direct path again - leaving the relay", 1, 60s))
        << mesh_.logs();
  }
  EXPECT_TRUE(ping_reachable(a_.ns, b_.mesh_ip)) << mesh_.logs();
  const int relayed = mesh_.relay_forwarded();
  EXPECT_TRUE(ping_reachable(a_.ns, b_.mesh_ip)) << mesh_.logs();
  EXPECT_EQ(mesh_.relay_forwarded(), relayed);
}

// The first packet after the nomination needs no retry of the handshake that went to the
// listed address: the nomination started one over the path it found.
TEST_F(IceNetns, TheFirstPingAfterTheNominationIsAnswered) {
  EXPECT_EQ(mesh_.lab.exec(a_.ns, fmt::format("ping -c 1 -W 2 {} >/dev/null 2>&1", b_.mesh_ip)), 0)
      << mesh_.logs();
}

// Pings until one is answered or `limit` has passed; the time it took, or none.
std::optional<std::chrono::steady_clock::duration> ping_until_answered(tarnwick_test::NatMesh& mesh,
                                                                       const std::string& from_ns,
                                                                       const std::string& to,
                                                                       std::chrono::seconds limit) {
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < limit) {
    if (mesh.lab.exec(from_ns, fmt::format("ping -c 1 -W 1 {} >/dev/null 2>&1", to)) == 0)
      return std::chrono::steady_clock::now() - start;
  }
  return std::nullopt;
}

// A path that dies hands the traffic to the relay within seconds, well before the agent gives
// the path up and the relay fallback would (logged as ever); when the path answers again
// the relay carries nothing more.
TEST_F(IceNetns, ADeadPathHandsTrafficToTheRelayAtOnceAndTakesItBackWhenItAnswers) {
  for (const auto* d : {&a_, &b_})
    ASSERT_TRUE(wait_for_text(d->log, "[tarnwick] relay: connected to", 1, 30s)) << mesh_.logs();
  ASSERT_TRUE(ping_reachable(a_.ns, b_.mesh_ip)) << mesh_.logs();
  const int before = mesh_.relay_forwarded();
  ASSERT_EQ(mesh_.block_between_nats(true), 0);
  const auto took = ping_until_answered(mesh_, a_.ns, b_.mesh_ip, 10s);
  ASSERT_TRUE(took) << mesh_.logs();
  EXPECT_GT(mesh_.relay_forwarded(), before);
  EXPECT_TRUE(ping_until_answered(mesh_, b_.ns, a_.mesh_ip, 5s)) << mesh_.logs();
  for (const auto* d : {&a_, &b_}) {
    EXPECT_EQ(count_in_file(d->log, "falling back to the relay"), 0) << mesh_.logs();
    EXPECT_EQ(count_in_file(d->log, "lost the nominated path"), 0) << mesh_.logs();
  }
  ASSERT_EQ(mesh_.block_between_nats(false), 0);
  // Once the path answers its checks again the relay falls silent. Pings answer in
  // milliseconds either way, so the wait is bounded by time, not by a count of rounds: the
  // next check may be seconds away on a busy machine.
  bool direct = false;
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  while (!direct && std::chrono::steady_clock::now() < give_up) {
    const int relayed = mesh_.relay_forwarded();
    direct = ping_until_answered(mesh_, a_.ns, b_.mesh_ip, 5s) &&
             ping_until_answered(mesh_, b_.ns, a_.mesh_ip, 5s) &&
             mesh_.relay_forwarded() == relayed;
  }
  EXPECT_TRUE(direct) << mesh_.logs();
  for (const auto* d : {&a_, &b_}) EXPECT_EQ(count_in_file(d->log, "relay: peer "), 0);
}

TEST_F(IceNetns, AChangedNatMappingIsFoundAgainWithoutARestart) {
  ASSERT_TRUE(ping_reachable(a_.ns, b_.mesh_ip)) << mesh_.logs();
  // natA maps UDP to another outside address from now on and forgets its UDP mappings. TCP
  // keeps its mapping: the control and relay connections are not what this is about.
  ASSERT_EQ(mesh_.set_nat(a_, "meta l4proto udp snat to 10.9.1.3"), 0);
  ASSERT_EQ(mesh_.lab.exec(a_.nat, "conntrack -D -p udp >/dev/null 2>&1; true"), 0);
  // Until the new mapping is found, the relay carries the traffic.
  EXPECT_TRUE(ping_until_answered(mesh_, a_.ns, b_.mesh_ip, 10s)) << mesh_.logs();
  EXPECT_TRUE(wait_for_text(
      b_.log, fmt::format("[tarnwick] ice: peer {}... nominated 10.9.1.3:", a_.short_key()), 1,
      120s))
      << mesh_.logs();
  EXPECT_TRUE(ping_reachable(a_.ns, b_.mesh_ip)) << mesh_.logs();
  for (const auto* d : {&a_, &b_})
    EXPECT_EQ(count_in_file(d->log, "tarnwick-tunnel: running on "), 1);
}

TEST_F(IceNetns, ARouteThatCoversTheNominatedAddressRefusesThePath) {
  // b now advertises the network its NAT's outside address lies in.
  b_.advertised = {"10.9.2.0/24"};
  mesh_.server->push_text(a_.name, json::serialize(mesh_.list_for(a_)));
  EXPECT_TRUE(wait_for_text(
      a_.log, fmt::format("[tarnwick] ice: peer {}... path 10.9.2.2:", b_.short_key()), 1, 30s))
      << mesh_.logs();
  EXPECT_EQ(count_in_file(a_.log,
                          "is now inside a route this device accepted - refused, ICE "
                          "keeps looking"),
            1);
  // ICE keeps looking, and while nothing else works the peer goes to the relay.
  EXPECT_TRUE(wait_for_text(a_.log, "s - falling back to the relay", 1, 60s)) << mesh_.logs();
  EXPECT_EQ(count_in_file(a_.log, mesh_.nominated_line(b_)), 1);
}

}  // namespace

namespace {

// How many signals the first "ice: -> ..." line ending in `to` lists: the credentials and each
// candidate.
int signals_in_first_announce(const std::string& log, const std::string& to) {
  std::istringstream lines(read_file(log));
  for (std::string line; std::getline(lines, line);) {
    if (line.find("[tarnwick] ice: -> ") == std::string::npos || !line.ends_with(to)) continue;
    int count = 0;
    for (const char* item : {"creds ufrag=", "candidate candidate:"}) {
      for (auto at = line.find(item); at != std::string::npos; at = line.find(item, at + 1))
        ++count;
    }
    return count;
  }
  return 0;
}

// Signals that reach a device before its peer list does are kept and handed to the agent the
// list brings: the path is found at once instead of at the peer's next re-announce.
TEST(IceNetnsEarly, SignalsBeforeThePeerListAreKeptForTheAgentItBrings) {
  TARNWICK_REQUIRE_NETNS();
  tarnwick_test::TempDir dir;
  tarnwick_test::NatMesh mesh{TARNWICK_TUNNEL, TARNWICK_PROBE_RESPONDER, dir.path()};
  mesh.b.list_on_hello = false;
  ASSERT_TRUE(mesh.build());
  ASSERT_TRUE(mesh.start_tunnels());
  const std::string kept = fmt::format(
      "[tarnwick] ice: signal from {}... but that peer isn't in the peer list yet - keeping it",
      mesh.a.short_key());
  ASSERT_TRUE(wait_for_text(mesh.b.log, kept, 1, 30s)) << mesh.logs();
  // Once the whole of A's first announce has reached b, nothing more from A does: the path can
  // then only come from what b kept, not from A's re-announce.
  const std::string announce = fmt::format("to {}...", mesh.b.short_key());
  ASSERT_TRUE(wait_for_text(mesh.a.log, announce, 1, 30s)) << mesh.logs();
  const int announced = signals_in_first_announce(mesh.a.log, announce);
  ASSERT_GT(announced, 0) << mesh.logs();
  mesh.server->wait_event(mesh.a.name, "signal_forwarded", announced, 30);
  mesh.server->hold_signals(mesh.a.name, true);
  mesh.server->push_text(mesh.b.name, json::serialize(mesh.list_for(mesh.b)));
  EXPECT_TRUE(wait_for_text(mesh.b.log, mesh.nominated_line(mesh.a), 1, 60s)) << mesh.logs();
  EXPECT_TRUE(ping_reachable(mesh.a.ns, mesh.b.mesh_ip)) << mesh.logs();
  EXPECT_EQ(count_in_file(mesh.b.log, "isn't in the peer list yet - dropping"), 0);
}

}  // namespace
