// A filtered pass over the peer table goes in slices when it takes long. Whatever the table
// does between two slices, the pass returns each peer at most once and only peers that were
// in the table; with nothing changing it returns every peer it was asked for.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <unordered_set>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "crypto/random.hpp"
#include "dataplane/peer_state.hpp"
#include "support/coro.hpp"

namespace {

using namespace tarnwick_core;
using namespace tarnwick_core::dataplane;
namespace asio = boost::asio;
using KeySet = std::unordered_set<PeerKey, PeerKeyHash>;

PeerKey add_random_peer(PeerTable& table, KeySet& ever) {
  PeerKey key;
  crypto::random_bytes(key.bytes);
  PeerState state;
  state.cells = std::make_shared<PeerCells>();
  state.cells->device_name.value = key.bytes[0] % 2 == 0 ? "even" : "odd";
  table.peers.value.emplace(key, std::move(state));
  ever.insert(key);
  return key;
}

// Long enough per peer that a pass over a few thousand spends its budget many times over.
bool slow_even(const PeerState& peer) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(20);
  while (std::chrono::steady_clock::now() < until) {
  }
  return peer.cells->device_name.value == "even";
}

// Runs whenever the pass gives the thread back: a removal and a few additions each time,
// until the table rehashes (which ends the pass).
asio::awaitable<void> churn(PeerTable& table, KeySet& ever, const std::vector<PeerKey>& present,
                            const bool& done, int& slices) {
  while (!done) {
    co_await tarnwick_test::yield();
    ++slices;
    auto guard = co_await table.peers.lock.write();
    table.peers.value.erase(present[static_cast<std::size_t>(slices) % present.size()]);
    for (int i = 0; i < 5; ++i) add_random_peer(table, ever);
  }
}

asio::awaitable<void> pass(PeerTable& table, std::vector<std::pair<PeerKey, PeerState>>& got,
                           bool& done) {
  got = co_await snapshot_peers_if(
      table, [](const PeerKey&, const PeerState& peer) { return slow_even(peer); });
  done = true;
}

TEST(PeerTablePass, SlicedPassesReturnEachPeerOnceAndEveryPeerOfAnUnchangedTable) {
  constexpr int kPeers = 3000;
  for (const bool churn_between : {false, true}) {
    SCOPED_TRACE(churn_between ? "peers come and go between slices" : "nothing changes");
    asio::io_context io;
    PeerTable table;
    KeySet ever;
    std::vector<PeerKey> present;
    for (int i = 0; i < kPeers; ++i) present.push_back(add_random_peer(table, ever));
    const KeySet at_start(present.begin(), present.end());
    bool done = false;
    int slices = 0;
    if (churn_between)
      asio::co_spawn(io, churn(table, ever, present, done, slices), asio::detached);
    std::vector<std::pair<PeerKey, PeerState>> got;
    tarnwick_test::run_to_end(io, pass(table, got, done));
    KeySet returned;
    for (const auto& [key, state] : got) {
      EXPECT_TRUE(returned.insert(key).second) << "a peer returned twice";
      EXPECT_TRUE(ever.contains(key));
      EXPECT_EQ(key.bytes[0] % 2, 0);
    }
    if (!churn_between) {
      std::size_t wanted = 0;
      for (const PeerKey& key : at_start) wanted += key.bytes[0] % 2 == 0 ? 1 : 0;
      EXPECT_EQ(returned.size(), wanted);
    } else {
      EXPECT_GT(slices, 2) << "the pass never gave the thread back";
    }
  }
}

}  // namespace
