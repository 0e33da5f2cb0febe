#include "util/keyed_hash.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <set>

#include "dataplane/peer_state.hpp"

namespace tarnwick_core {
namespace {

TEST(KeyedHash, DependsOnTheKeyAndEveryByte) {
  const std::array<std::uint8_t, 13> bytes = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
  const HashKey a = random_hash_key(), b = random_hash_key();
  EXPECT_NE(a, b);
  EXPECT_EQ(keyed_hash(a, bytes), keyed_hash(a, bytes));
  EXPECT_NE(keyed_hash(a, bytes), keyed_hash(b, bytes));
  std::set<std::uint64_t> seen;
  for (std::size_t i = 0; i <= bytes.size(); ++i) {
    seen.insert(keyed_hash(a, std::span(bytes).first(i)));  // lengths differ
    auto flipped = bytes;
    if (i < bytes.size()) flipped[i] ^= 1;
    seen.insert(keyed_hash(a, flipped));
  }
  EXPECT_EQ(seen.size(), 2 * bytes.size() + 1);
}

// The tables keyed by what arrives on the wire: a stranger cannot know where a key lands,
// because each tunnel run draws its own hash key.
TEST(KeyedHash, EachPeerTableHashesWithItsOwnKey) {
  dataplane::PeerTable one, two;
  const boost::asio::ip::udp::endpoint source(boost::asio::ip::make_address("192.0.2.7"), 51820);
  dataplane::PeerKey key;
  key.bytes.fill(0x42);
  EXPECT_NE(one.peer_by_endpoint.value.hash_function()(source),
            two.peer_by_endpoint.value.hash_function()(source));
  EXPECT_NE(one.peers.value.hash_function()(key), two.peers.value.hash_function()(key));
  EXPECT_NE(one.peer_by_relay_id.value.hash_function()(dataplane::relay_id(key)),
            two.peer_by_relay_id.value.hash_function()(dataplane::relay_id(key)));
  // A fixed hash took the first key bytes as they stand.
  std::size_t first_bytes = 0;
  std::memcpy(&first_bytes, key.bytes.data(), sizeof first_bytes);
  EXPECT_NE(one.peers.value.hash_function()(key), first_bytes);
}

}  // namespace
}  // namespace tarnwick_core
