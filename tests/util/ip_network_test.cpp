/*
 * Runs tables of addresses through the prefix arithmetic: which addresses a network holds, which
 * prefix lengths can be built, how masking clears host bits, how a netmask becomes a length and
 * which addresses a host may use as its own. Networks are built through IpNetwork::make, which
 * gives no value when the prefix is longer than the address.
 */
#include "util/ip_network.hpp"

#include <gtest/gtest.h>

#include <tuple>

namespace tarnwick_core {
namespace {

namespace ip = boost::asio::ip;

TEST(IpNetwork, Contains) {
  struct Case {
    const char* network;
    unsigned prefix;
    const char* candidate;
    bool inside;
  };
  const Case cases[] = {
      {"192.168.1.20", 24, "192.168.1.1", true},
      {"192.168.1.20", 24, "192.168.2.1", false},
      {"100.64.0.7", 10, "100.127.255.255", true},
      {"100.64.0.7", 10, "100.128.0.0", false},
      {"10.0.0.1", 32, "10.0.0.1", true},
      {"10.0.0.1", 32, "10.0.0.2", false},
      {"0.0.0.0", 0, "203.0.113.9", true},
      {"0.0.0.0", 0, "::1", false},
      {"fe80::1", 10, "febf::1", true},
      {"fe80::1", 10, "fec0::1", false},
      {"fd00::", 8, "10.0.0.1", false},
      {"2001:db8::1", 128, "2001:db8::1", true},
      {"::", 0, "2001:db8::1", true},
  };
  for (const auto& c : cases) {
    auto network = IpNetwork::make(ip::make_address(c.network), c.prefix);
    ASSERT_TRUE(network) << c.network;
    EXPECT_EQ(network->contains(ip::make_address(c.candidate)), c.inside)
        << c.network << "/" << c.prefix << " " << c.candidate;
  }
}

TEST(IpNetwork, KeepsHostBitsAndRefusesLongPrefixes) {
  auto network = IpNetwork::make(ip::make_address("192.168.1.20"), 24);
  ASSERT_TRUE(network);
  EXPECT_EQ(network->to_string(), "192.168.1.20/24");
  EXPECT_FALSE(IpNetwork::make(ip::make_address("10.0.0.1"), 33));
  EXPECT_TRUE(IpNetwork::make(ip::make_address("::1"), 128));
  EXPECT_FALSE(IpNetwork::make(ip::make_address("::1"), 129));
}

TEST(IpNetwork, MaskedClearsHostBits) {
  const std::tuple<const char*, unsigned, const char*> cases[] = {
      {"192.168.1.20", 24, "192.168.1.0/24"},
      {"10.20.0.5", 16, "10.20.0.0/16"},
      {"10.0.0.1", 0, "0.0.0.0/0"},
      {"10.0.0.1", 32, "10.0.0.1/32"},
      {"10.255.255.255", 9, "10.128.0.0/9"},
      {"fd00:1:2:3::9", 64, "fd00:1:2:3::/64"},
      {"2001:db8::1", 0, "::/0"},
      {"2001:db8::1", 128, "2001:db8::1/128"},
  };
  for (const auto& [address, length, want] : cases) {
    EXPECT_EQ(IpNetwork::make(ip::make_address(address), length)->masked().to_string(), want);
  }
}

TEST(IpNetwork, NetmaskPrefixLengthCountsLeadingOnes) {
  const std::pair<const char*, unsigned> cases[] = {
      {"255.255.255.0", 24},
      {"255.255.255.255", 32},
      {"0.0.0.0", 0},
      {"255.255.240.0", 20},
      {"255.0.255.0", 8},
      {"ffff:ffff:ffff:ffff::", 64},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 128},
      {"fffe::", 15},
  };
  for (auto [mask, length] : cases) {
    EXPECT_EQ(netmask_prefix_length(ip::make_address(mask)), length) << mask;
  }
}

TEST(IpNetwork, AnOwnAddressMustBeUsable) {
  const std::pair<const char*, bool> cases[] = {
      {"100.64.0.5", true},
      {"10.77.0.5", true},
      {"192.168.1.1", true},
      {"126.255.255.255", true},
      {"128.0.0.1", true},
      {"127.0.0.1", false},  // loopback, all of 127.0.0.0/8
      {"127.255.255.254", false},
      {"0.0.0.0", false},
      {"255.255.255.255", false},
      {"224.0.0.1", false},  // multicast, 224.0.0.0/4
      {"239.255.255.250", false},
      {"169.254.1.1", false},  // link-local
      {"169.255.0.1", true},
      {"fd7a::1", true},
      {"2001:db8::1", true},
      {"::1", false},
      {"::", false},
      {"ff02::1", false},
      {"fe80::1", false},
      {"febf::1", false},
      {"fec0::1", true},
      {"::ffff:127.0.0.1", false},
      {"::ffff:100.64.0.5", true},
  };
  for (auto [address, usable] : cases) {
    EXPECT_EQ(usable_own_address(ip::make_address(address)), usable) << address;
  }
}

}  // namespace
}  // namespace tarnwick_core
