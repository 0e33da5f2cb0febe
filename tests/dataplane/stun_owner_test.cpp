// The receiver's STUN hand-off finds the agent a message is for through the peer table's STUN
// index. Whatever happens to the agents (made, restarted, removed, their checks opened and
// ended), it must choose exactly the peer that asking every agent in turn would choose.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "crypto/random.hpp"
#include "crypto/x25519.hpp"
#include "dataplane/ice_manager.hpp"
#include "dataplane/receiver.hpp"
#include "ice/stun.hpp"
#include "signal/signal.hpp"
#include "support/coro.hpp"

namespace {

using namespace tarnwick_core;
using namespace tarnwick_core::dataplane;
using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace ip = asio::ip;
using ip::udp;
using Bytes = std::vector<std::uint8_t>;

const udp::endpoint kLocalHost{ip::make_address("10.0.0.1"), 4000};

crypto::X25519Key random_key() {
  crypto::X25519Key key{};
  crypto::random_bytes(key);
  return key;
}

// What a peer's agent was when the test last looked: enough to write a check for it and
// responses to its checks, also after it is gone.
struct AgentRecord {
  PeerKey peer;
  ice::Credentials local;
  ice::Credentials remote;
  udp::endpoint candidate;  // the peer's one candidate, where the checks go
};

Bytes check_for(const AgentRecord& agent) {
  return ice::StunWriter(ice::StunClass::request, ice::kBindingMethod, ice::new_transaction_id())
      .username(agent.local.ufrag + ":" + agent.remote.ufrag)
      .priority(7)
      .ice_controlling(5)
      .finish(std::string_view(agent.local.pwd), true);
}

Bytes response_for(const AgentRecord& agent, const ice::TransactionId& id) {
  return ice::StunWriter(ice::StunClass::success, ice::kBindingMethod, id)
      .xor_mapped_address(kLocalHost)
      .finish(std::string_view(agent.remote.pwd), true);
}

// The hand-off as it was before the index: every agent asked, in the table's order.
asio::awaitable<std::optional<PeerKey>> scan(PeerTable& table, const ice::StunMessage& message,
                                             std::span<const std::uint8_t> datagram) {
  const auto snapshot = co_await snapshot_peers(table);
  for (const auto& [key, peer] : snapshot) {
    auto ice = co_await peer.cells->ice_lock.lock();
    if (peer.cells->ice.accepts_stun(message, datagram)) co_return key;
  }
  co_return std::nullopt;
}

asio::awaitable<std::optional<PeerKey>> owner_of(PeerTable& table, const Bytes& datagram) {
  auto message = ice::decode_stun(datagram);
  if (!message) throw std::runtime_error(message.error());
  const auto found = co_await stun_owner(table, *message, datagram);
  if (!found) co_return std::nullopt;
  // The chosen state must be one the table holds now.
  for (const auto& [key, peer] : co_await snapshot_peers(table)) {
    if (peer.cells == found->cells) co_return key;
  }
  throw std::runtime_error("the chosen peer is not in the table");
}

class StunOwnerTest : public ::testing::Test {
 protected:
  StunOwnerTest() {
    locals->entries.push_back({kLocalHost, std::nullopt});
    context = IceContext{
        table,        locals,
        std::nullopt, crypto::x25519_public_key(own),
        &clock,       [this](std::string_view line) { lines.push_back(std::string(line)); }};
  }

  // A new agent for `key` that knows its peer's credentials and one candidate of it.
  asio::awaitable<AgentRecord> fresh_agent(const PeerKey& key, IceState& ice) {
    ice = co_await start_peer_agent(context, key);
    AgentRecord record{key, ice.agent->local_credentials(), ice::random_credentials(),
                       udp::endpoint(ip::make_address("192.0.2.9"), next_port++)};
    ice.agent->set_remote_credentials(record.remote.ufrag, record.remote.pwd);
    ice.agent->add_remote_candidate(*ice::make_host_candidate(record.candidate));
    co_return record;
  }

  asio::awaitable<AgentRecord> add_peer() {
    PeerSetup setup;
    setup.key.bytes = crypto::x25519_public_key(random_key());
    setup.candidate_endpoints = {udp::endpoint(ip::make_address("192.0.2.1"), next_port++)};
    setup.session_index = ++sessions << 8;
    setup.tunnel_ip = ip::make_address("10.77.0.2");
    PeerState state = make_peer_state(own, setup, clock.now());
    const AgentRecord record = co_await fresh_agent(setup.key, state.cells->ice);
    co_await insert_peer(*table, setup.key, state);
    co_return record;
  }

  asio::awaitable<void> remove_peer(const PeerKey& key) {
    auto guard = co_await table->peers.lock.write();
    table->peers.value.erase(key);
  }

  asio::io_context io;
  runtime::ManualClock clock;
  crypto::X25519Key own = random_key();
  std::shared_ptr<PeerTable> table = std::make_shared<PeerTable>();
  std::shared_ptr<nat_probe::LocalCandidates> locals =
      std::make_shared<nat_probe::LocalCandidates>();
  IceContext context;
  std::vector<std::string> lines;
  unsigned short next_port = 1000;
  std::uint32_t sessions = 0;
};

TEST_F(StunOwnerTest, ARemovedPeersAgentFindsNoOwnerAndLeavesTheIndex) {
  tarnwick_test::run_to_end(io, [this]() -> asio::awaitable<void> {
    const AgentRecord kept = co_await add_peer();
    const AgentRecord removed = co_await add_peer();
    EXPECT_EQ(co_await owner_of(*table, check_for(removed)), removed.peer);
    EXPECT_EQ(table->stun_owners->agent_count(), 2u);

    // A copy taken before the removal (a tick's snapshot) still holds the agent: the index
    // still names the peer, but the table no longer has it.
    std::optional<PeerState> copy = co_await copy_peer(*table, removed.peer);
    co_await remove_peer(removed.peer);
    EXPECT_EQ(co_await owner_of(*table, check_for(removed)), std::nullopt);
    copy.reset();
    EXPECT_EQ(table->stun_owners->agent_count(), 1u);
    EXPECT_EQ(co_await owner_of(*table, check_for(removed)), std::nullopt);
    EXPECT_EQ(co_await owner_of(*table, check_for(kept)), kept.peer);
  }());
}

// The peer restarted ICE (new credentials from an agent at least 10 s old): ours restarts too,
// through the incoming-signal handling, and only the new agent's checks find it.
TEST_F(StunOwnerTest, ARestartedAgentsNewCredentialsAreFoundAndTheOldOnesAreNot) {
  tarnwick_test::run_to_end(io, [this]() -> asio::awaitable<void> {
    const crypto::X25519Key peer_private = random_key();
    PeerSetup setup;
    setup.key.bytes = crypto::x25519_public_key(peer_private);
    setup.candidate_endpoints = {udp::endpoint(ip::make_address("192.0.2.1"), 7)};
    setup.session_index = 1 << 8;
    setup.tunnel_ip = ip::make_address("10.77.0.2");
    PeerState state = make_peer_state(own, setup, clock.now());
    state.cells->ice = co_await start_peer_agent(context, setup.key);
    co_await insert_peer(*table, setup.key, state);

    auto creds_from_peer = [&](const ice::Credentials& creds) -> asio::awaitable<void> {
      auto sealed = signal::seal_signal(peer_private, crypto::x25519_public_key(own),
                                        signal::Creds{creds.ufrag, creds.pwd});
      co_await apply_incoming_signal(context, peer_key_text(setup.key), *sealed, own);
    };
    const ice::Credentials first = ice::random_credentials();
    co_await creds_from_peer(first);
    const AgentRecord old_agent{setup.key, state.cells->ice.agent->local_credentials(), first, {}};
    EXPECT_EQ(co_await owner_of(*table, check_for(old_agent)), setup.key);

    clock.advance(kMinAgentAgeForRestart);
    const ice::Credentials second = ice::random_credentials();
    co_await creds_from_peer(second);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) {
                              return l.find("restarted ICE") != std::string::npos;
                            }),
              1);
    const AgentRecord new_agent{setup.key, state.cells->ice.agent->local_credentials(), second, {}};
    EXPECT_NE(new_agent.local.ufrag, old_agent.local.ufrag);
    EXPECT_EQ(co_await owner_of(*table, check_for(new_agent)), setup.key);
    EXPECT_EQ(co_await owner_of(*table, check_for(old_agent)), std::nullopt);
    EXPECT_EQ(table->stun_owners->agent_count(), 1u);
  }());
}

// Random operations on a table of agents; after each, messages for current and past agents,
// responses to current and ended checks and strangers' messages are handed off through the
// index and by asking every agent, and both must choose the same peer.
TEST_F(StunOwnerTest, TheIndexChoosesAsAScanOfEveryAgentWouldThroughRandomOperations) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);
  tarnwick_test::run_to_end(io, [&, this]() -> asio::awaitable<void> {
    std::vector<AgentRecord> agents;                                // every agent ever made
    std::map<std::size_t, std::vector<ice::TransactionId>> checks;  // by agent, ever opened
    std::map<std::array<std::uint8_t, 32>, std::size_t> current;    // peer -> its agent now
    std::vector<PeerState> held;  // copies a tick might still hold after a removal
    auto pick = [&](std::size_t n) {
      return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
    };
    auto some_peer = [&]() -> std::optional<PeerKey> {
      if (current.empty()) return std::nullopt;
      auto it = current.begin();
      std::advance(it, static_cast<std::ptrdiff_t>(pick(current.size())));
      return PeerKey{it->first};
    };
    int compared = 0, found = 0;

    for (int step = 0; step < 1500; ++step) {
      const std::size_t op = pick(10);
      const auto peer = some_peer();
      if (op < 3 || !peer) {
        agents.push_back(co_await add_peer());
        current[agents.back().peer.bytes] = agents.size() - 1;
      } else if (op == 3) {
        if (pick(2) == 0) held.push_back(*co_await copy_peer(*table, *peer));
        co_await remove_peer(*peer);
        current.erase(peer->bytes);
      } else if (op == 4) {
        // A restart: a new record swapped in under the lock, as the signal handling does.
        auto state = *co_await copy_peer(*table, *peer);
        IceState fresh;
        const AgentRecord record = co_await fresh_agent(*peer, fresh);
        auto ice = co_await state.cells->ice_lock.lock();
        state.cells->ice = std::move(fresh);
        agents.push_back(record);
        current[peer->bytes] = agents.size() - 1;
      } else if (op <= 7) {
        // Time passes for one agent: checks open, are sent again, run out of tries.
        clock.advance(std::chrono::milliseconds(pick(3000)));
        auto state = *co_await copy_peer(*table, *peer);
        auto ice = co_await state.cells->ice_lock.lock();
        state.cells->ice.handle_timeout(clock.now());
        for (const auto& id : state.cells->ice.agent->transactions())
          checks[current[peer->bytes]].push_back(id);
      } else if (op == 8) {
        // A check ends without the index hearing of it: answered, or its pair dropped.
        auto state = *co_await copy_peer(*table, *peer);
        const AgentRecord& agent = agents[current[peer->bytes]];
        auto ice = co_await state.cells->ice_lock.lock();
        IceState& record = state.cells->ice;
        const auto in_flight = record.agent->transactions();
        if (!in_flight.empty() && pick(2) == 0) {
          const Bytes answer = response_for(agent, in_flight[pick(in_flight.size())]);
          record.handle_stun(*ice::decode_stun(answer), answer, clock.now(), agent.candidate,
                             kLocalHost);
        } else {
          record.agent->invalidate_remote_candidate(agent.candidate);
        }
      } else if (!held.empty()) {
        held.erase(held.begin() + static_cast<std::ptrdiff_t>(pick(held.size())));
      }

      // Hand-offs: a check for, and a response to a check of, a random agent ever made, and
      // a stranger's check.
      std::vector<Bytes> datagrams;
      if (!agents.empty()) {
        const std::size_t a = pick(agents.size());
        datagrams.push_back(check_for(agents[a]));
        const auto& ids = checks[a];
        if (!ids.empty()) datagrams.push_back(response_for(agents[a], ids[pick(ids.size())]));
      }
      datagrams.push_back(check_for(
          AgentRecord{PeerKey{}, ice::random_credentials(), ice::random_credentials(), {}}));
      for (const Bytes& datagram : datagrams) {
        auto message = ice::decode_stun(datagram);
        const auto by_index = co_await owner_of(*table, datagram);
        const auto by_scan = co_await scan(*table, *message, datagram);
        EXPECT_EQ(by_index, by_scan) << "step " << step;
        ++compared;
        if (by_scan) ++found;
      }
    }
    // The comparison covered both outcomes in numbers.
    EXPECT_GT(found, 200);
    EXPECT_GT(compared - found, 200);
    held.clear();
    // Every agent that is gone has left the index.
    EXPECT_EQ(table->stun_owners->agent_count(), current.size());
  }());
}

}  // namespace
