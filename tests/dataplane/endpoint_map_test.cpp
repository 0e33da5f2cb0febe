#include "dataplane/endpoint_map.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

namespace tarnwick_core::dataplane {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::udp;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

PeerKey key(std::uint8_t seed) {
  PeerKey k;
  k.bytes.fill(seed);
  return k;
}

udp::endpoint at(unsigned n) {
  return {make_address("192.0.2." + std::to_string(n % 250)), static_cast<unsigned short>(n)};
}

TEST(EndpointMap, AddressesChangeHandsAndLeaveWithTheirPeer) {
  EndpointMap map;
  map.insert_or_assign(at(1), key(1));
  map.insert_or_assign(at(2), key(1));
  map.insert_or_assign(at(3), key(2));
  // Taken over by another peer: it leaves the first peer's addresses.
  map.insert_or_assign(at(2), key(2));
  EXPECT_THAT(map.endpoints_of(key(1)), UnorderedElementsAre(at(1)));
  EXPECT_THAT(map.endpoints_of(key(2)), UnorderedElementsAre(at(2), at(3)));
  // Registering again for the same peer keeps one entry.
  map.insert_or_assign(at(3), key(2));
  EXPECT_EQ(map.endpoints_of(key(2)).size(), 2u);
  // An address already registered is not taken by emplace.
  EXPECT_FALSE(map.emplace(at(1), key(2)));
  EXPECT_EQ(map.at(at(1)), key(1));

  map.erase_peer(key(2));
  EXPECT_EQ(map.size(), 1u);
  EXPECT_EQ(map.at(at(1)), key(1));
  EXPECT_FALSE(map.contains(at(2)));
  EXPECT_THAT(map.endpoints_of(key(2)), IsEmpty());
  map.erase(at(1));
  EXPECT_EQ(map.size(), 0u);
  EXPECT_THAT(map.endpoints_of(key(1)), IsEmpty());
  map.erase_peer(key(9));  // a peer without addresses
}

// Random changes against a plain map: the reverse index always lists exactly the addresses
// the forward map gives each peer.
TEST(EndpointMap, ReverseIndexFollowsEveryChange) {
  EndpointMap map;
  std::map<unsigned, std::uint8_t> model;  // address number -> key seed
  std::mt19937 random(7);
  for (int step = 0; step < 5000; ++step) {
    const unsigned address = random() % 40;
    const auto seed = static_cast<std::uint8_t>(random() % 6);
    switch (random() % 4) {
      case 0:
      case 1:
        map.insert_or_assign(at(address), key(seed));
        model[address] = seed;
        break;
      case 2:
        if (map.emplace(at(address), key(seed))) model.emplace(address, seed);
        break;
      case 3:
        if (random() % 2 == 0) {
          map.erase(at(address));
          model.erase(address);
        } else {
          map.erase_peer(key(seed));
          std::erase_if(model, [&](const auto& entry) { return entry.second == seed; });
        }
        break;
    }
  }
  ASSERT_EQ(map.size(), model.size());
  for (std::uint8_t seed = 0; seed < 6; ++seed) {
    std::vector<udp::endpoint> expected;
    for (const auto& [address, owner] : model)
      if (owner == seed) expected.push_back(at(address));
    std::vector<udp::endpoint> actual = map.endpoints_of(key(seed));
    std::sort(expected.begin(), expected.end());
    std::sort(actual.begin(), actual.end());
    EXPECT_EQ(actual, expected) << "peer " << int(seed);
    for (const auto& endpoint : actual) EXPECT_EQ(map.at(endpoint), key(seed));
  }
}

}  // namespace
}  // namespace tarnwick_core::dataplane
