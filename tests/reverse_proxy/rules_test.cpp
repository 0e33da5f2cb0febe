/*
 * Table-driven tests for matching an IPv4 address against CIDR text and for deciding whether a
 * client may reach a service under a list of allow and deny rules. The first table fixes which
 * texts count as a range at all; the second builds on it, since a range that matches nobody
 * changes who is let in.
 */
#include "reverse_proxy/rules.hpp"

#include <gtest/gtest.h>

namespace tarnwick_core::reverse_proxy {
namespace {

namespace ip = boost::asio::ip;

TEST(GatewayRules, CidrTexts) {
  struct Case {
    const char* cidr;
    const char* address;
    bool contained;
  };
  const Case cases[] = {
      {"10.0.0.0/8", "10.200.3.4", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"0.0.0.0/0", "203.0.113.9", true},
      {"192.0.2.7/32", "192.0.2.7", true},
      {"192.0.2.7/32", "192.0.2.8", false},
      {"10.0.0.1/8", "10.0.0.1", false},   // host bits set
      {"10.0.0.0", "10.0.0.0", false},     // no prefix
      {"10.0.0.0/33", "10.0.0.0", false},  // prefix too long
      {"010.0.0.0/8", "10.0.0.1", false},  // leading zero
      {"/8", "10.0.0.1", false},
      {"10.0.0.0/", "10.0.0.1", false},
      {"10.0.0/8", "10.0.0.1", false},
      {"10.0.0.0.0/8", "10.0.0.1", false},
      {"256.0.0.0/8", "10.0.0.1", false},
      {" 10.0.0.0/8", "10.0.0.1", false},
      {"10.0.0.0/08", "10.0.0.1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ipv4_cidr_contains(c.cidr, ip::make_address_v4(c.address)), c.contained)
        << c.cidr << " " << c.address;
  }
}

TEST(GatewayRules, AllowAndDeny) {
  using Rules = std::vector<ServiceIpRule>;
  const Rules none;
  const Rules allow_deny = {{"allow", "10.0.0.0/8"}, {"deny", "10.1.0.0/16"}};
  const Rules deny_only = {{"deny", "192.0.2.0/24"}};
  // An allow rule that cannot be parsed still counts as one: it matches nobody, and the client is
  // refused instead of being treated as if there were no rules.
  const Rules invalid_allow = {{"allow", "10.0.0.1/8"}};
  // Types match by exact case. IPv4 passes as if unrestricted, yet the list is not empty, which is
  // enough to refuse IPv6.
  const Rules odd_types = {{"Allow", "10.0.0.0/8"}, {"block", "0.0.0.0/0"}};
  struct Case {
    const Rules* rules;
    const char* client;
    Access expected;
  };
  const Case cases[] = {
      {&none, "203.0.113.1", Access::allowed},
      {&none, "2001:db8::1", Access::allowed},
      {&allow_deny, "10.2.3.4", Access::allowed},
      {&allow_deny, "10.1.2.3", Access::refused},
      {&allow_deny, "192.0.2.1", Access::refused},
      {&deny_only, "192.0.2.9", Access::refused},
      {&deny_only, "198.51.100.1", Access::allowed},
      {&deny_only, "2001:db8::1", Access::refused},
      {&deny_only, "::ffff:198.51.100.1", Access::refused},  // mapped counts as IPv6
      {&invalid_allow, "10.0.0.1", Access::refused},
      {&odd_types, "10.0.0.1", Access::allowed},  // neither allows nor denies
      {&odd_types, "2001:db8::1", Access::refused},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check_service_access(*c.rules, ip::make_address(c.client)), c.expected) << c.client;
  }
}

}  // namespace
}  // namespace tarnwick_core::reverse_proxy
