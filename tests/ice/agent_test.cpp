// Two agents talking through an in-memory network with a manual clock.
#include "ice/agent.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <vector>

namespace {

using namespace tarnwick_core::ice;
using namespace std::chrono_literals;
namespace ip = boost::asio::ip;
using ip::udp;
using tarnwick_core::runtime::Instant;

udp::endpoint udp_ep(const char* address, unsigned short port) {
  return {ip::make_address(address), port};
}

struct Side {
  Agent agent;
  udp::endpoint host;
  // What the other side sees as our source (a NAT's mapping, or the host itself).
  udp::endpoint seen_as;
  std::vector<AgentEvent> events;
  std::optional<udp::endpoint> nominated;
  ConnectionState state = ConnectionState::New;

  void collect() {
    for (auto& e : agent.take_events()) {
      if (auto* s = std::get_if<StateChanged>(&e)) state = s->state;
      if (auto* n = std::get_if<NominatedPairChanged>(&e)) nominated = n->remote;
      events.push_back(e);
    }
  }
};

class Net {
 public:
  Net(bool a_controlling, bool b_controlling)
      : a{Agent(random_credentials(), a_controlling),
          udp_ep("10.0.0.1", 1000),
          udp_ep("10.0.0.1", 1000),
          {},
          {}},
        b{Agent(random_credentials(), b_controlling),
          udp_ep("10.0.1.2", 2000),
          udp_ep("10.0.1.2", 2000),
          {},
          {}} {}

  void exchange_credentials() {
    a.agent.set_remote_credentials(b.agent.local_credentials().ufrag,
                                   b.agent.local_credentials().pwd);
    b.agent.set_remote_credentials(a.agent.local_credentials().ufrag,
                                   a.agent.local_credentials().pwd);
  }
  void add_hosts(bool a_learns_b = true, bool b_learns_a = true) {
    auto host_a = make_host_candidate(a.host);
    auto host_b = make_host_candidate(b.host);
    a.agent.add_local_candidate(*host_a);
    b.agent.add_local_candidate(*host_b);
    if (a_learns_b) a.agent.add_remote_candidate(*host_b);
    if (b_learns_a) {
      auto seen = make_host_candidate(a.seen_as);
      b.agent.add_remote_candidate(*seen);
    }
  }

  // Delivers what each side sends to where it is addressed (when it reaches the other side).
  void deliver(Side& from, Side& to) {
    for (auto& t : from.agent.take_transmits()) {
      ++sent;
      if (blocked) continue;
      if (t.destination != to.seen_as) continue;
      auto message = decode_stun(t.bytes);
      ASSERT_TRUE(message.ok()) << message.error();
      ASSERT_TRUE(to.agent.accepts(*message, t.bytes));
      to.agent.handle_stun(now, from.seen_as, to.host, *message, t.bytes);
    }
  }

  // handle_timeout, checking on the way what the path manager relies on to pass an agent
  // over: when timeout_due says nothing is due, the call opens no check and sends nothing.
  void timeout(Side& side) {
    const bool due = side.agent.timeout_due(now);
    const bool had_output = side.agent.has_output();
    const std::uint64_t opened = side.agent.checks_opened();
    side.agent.handle_timeout(now);
    if (due) return;
    EXPECT_EQ(side.agent.checks_opened(), opened) << "at " << now.time_since_epoch().count();
    if (!had_output) {
      EXPECT_FALSE(side.agent.has_output()) << "at " << now.time_since_epoch().count();
    }
  }

  void run(std::chrono::milliseconds period) {
    for (auto end = now + period; now < end; now += 10ms) {
      timeout(a);
      timeout(b);
      deliver(a, b);
      deliver(b, a);
      deliver(a, b);
      a.collect();
      b.collect();
    }
  }

  Instant now{};
  Side a, b;
  bool blocked = false;
  int sent = 0;
};

TEST(Agent, TwoAgentsNominateEachOthersHostCandidates) {
  Net net(true, false);
  net.exchange_credentials();
  net.add_hosts();
  net.run(3s);
  EXPECT_EQ(net.a.nominated, net.b.host);
  EXPECT_EQ(net.b.nominated, net.a.host);
  EXPECT_EQ(net.a.agent.nominated_remote(), net.b.host);
  for (const Side* s : {&net.a, &net.b}) {
    EXPECT_TRUE(s->state == ConnectionState::Connected || s->state == ConnectionState::Completed);
    ASSERT_FALSE(s->events.empty());
    EXPECT_EQ(std::get<StateChanged>(s->events.front()).state, ConnectionState::Checking);
  }
}

TEST(Agent, NothingIsSentWithoutThePeersCredentials) {
  Net net(true, false);
  net.add_hosts();
  net.run(1s);
  EXPECT_EQ(net.sent, 0);
  EXPECT_EQ(net.a.state, ConnectionState::New);
}

TEST(Agent, APeerBehindANatIsFoundAsPeerReflexive) {
  Net net(false, true);
  net.a.seen_as = udp_ep("198.51.100.7", 40001);  // A's NAT mapping, which A does not know
  net.exchange_credentials();
  net.add_hosts(/*a_learns_b=*/true, /*b_learns_a=*/false);
  net.run(3s);
  EXPECT_EQ(net.b.nominated, net.a.seen_as);
  EXPECT_EQ(net.a.nominated, net.b.host);
}

TEST(Agent, RoleConflictLeavesOneControllingAgent) {
  for (bool both_controlling : {true, false}) {
    Net net(both_controlling, both_controlling);
    net.exchange_credentials();
    net.add_hosts();
    net.run(4s);
    EXPECT_NE(net.a.agent.controlling(), net.b.agent.controlling()) << both_controlling;
    EXPECT_EQ(net.a.nominated, net.b.host) << both_controlling;
    EXPECT_EQ(net.b.nominated, net.a.host) << both_controlling;
  }
}

TEST(Agent, ConsentLossDisconnectsAndARestoredPathReconnects) {
  Net net(true, false);
  net.exchange_credentials();
  net.add_hosts();
  net.run(3s);
  ASSERT_TRUE(net.a.nominated);
  net.blocked = true;
  net.run(10s);
  EXPECT_NE(net.a.state, ConnectionState::Disconnected);  // not yet: consent lasts 15 s
  net.run(8s);
  EXPECT_EQ(net.a.state, ConnectionState::Disconnected);
  EXPECT_EQ(net.b.state, ConnectionState::Disconnected);
  EXPECT_FALSE(net.a.agent.nominated_remote());
  net.blocked = false;
  net.run(20s);
  EXPECT_EQ(net.a.agent.nominated_remote(), net.b.host);
  EXPECT_EQ(net.b.agent.nominated_remote(), net.a.host);
  EXPECT_NE(net.a.state, ConnectionState::Disconnected);
}

TEST(Agent, AcceptsOnlyItsOwnChecksAndChangesNothing) {
  Net net(true, false);
  net.exchange_credentials();
  net.add_hosts();
  net.a.agent.handle_timeout(net.now);
  auto sent = net.a.agent.take_transmits();
  ASSERT_EQ(sent.size(), 1u);
  auto message = decode_stun(sent[0].bytes);
  ASSERT_TRUE(message.ok());
  EXPECT_TRUE(net.b.agent.accepts(*message, sent[0].bytes));
  EXPECT_TRUE(net.b.agent.take_transmits().empty());  // the test answered nothing
  // Another agent with other credentials refuses it; so does B once a byte of it changes.
  Agent stranger(random_credentials(), false);
  EXPECT_FALSE(stranger.accepts(*message, sent[0].bytes));
  auto forged = sent[0].bytes;
  forged[forged.size() - 13] ^= 1;  // inside MESSAGE-INTEGRITY
  auto forged_message = decode_stun(forged);
  if (forged_message.ok()) {
    EXPECT_FALSE(net.b.agent.accepts(*forged_message, forged));
  }
  // A response to a check A never sent is not A's.
  auto response = StunWriter(StunClass::success, kBindingMethod, new_transaction_id())
                      .xor_mapped_address(net.a.host)
                      .finish(std::string_view(net.b.agent.local_credentials().pwd), true);
  EXPECT_FALSE(net.a.agent.accepts(*decode_stun(response), response));
}

TEST(Agent, AnInvalidatedNominationIsDroppedAndNotTakenAgain) {
  Net net(true, false);
  net.exchange_credentials();
  net.add_hosts();
  net.run(3s);
  ASSERT_EQ(net.a.agent.nominated_remote(), net.b.host);
  net.a.agent.invalidate_remote_candidate(net.b.host);
  EXPECT_FALSE(net.a.agent.nominated_remote());
  net.a.collect();
  EXPECT_EQ(net.a.state, ConnectionState::Disconnected);
  // B's checks still arrive from that address; A answers them but never takes it again.
  net.run(5s);
  EXPECT_FALSE(net.a.agent.nominated_remote());
}

// B is behind a NAT: A knows its private host address, which outranks the NAT's mapping but
// never answers. A nominates the mapping once the host pair's first check has timed out,
// not after the longest wait for better pairs.
TEST(Agent, ABetterPairThatLetsItsCheckTimeOutIsNotWaitedFor) {
  Net net(true, false);
  net.b.seen_as = udp_ep("198.51.100.9", 40002);
  net.exchange_credentials();
  net.add_hosts();
  net.a.agent.add_remote_candidate(*make_server_reflexive_candidate(net.b.seen_as, net.b.host));
  const Instant start = net.now;
  while (!net.a.nominated && net.now < start + 3s) net.run(10ms);
  ASSERT_EQ(net.a.nominated, net.b.seen_as);
  // The host pair's check goes out first and is sent again after its first time-out.
  EXPECT_GE(net.now - start, kInitialRto);
  EXPECT_LT(net.now - start, kInitialRto + 150ms);
}

TEST(Agent, RetransmitsAreBoundedAndPaced) {
  Net net(true, false);
  net.exchange_credentials();
  net.add_hosts();
  net.blocked = true;
  net.run(3s);
  // One pair: the first check and its retransmissions only (7 sends within about 4 s).
  EXPECT_LE(net.sent, kMaxSends + 1);
  EXPECT_GE(net.sent, 4);
}

}  // namespace
