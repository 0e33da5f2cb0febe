/*
 * Checks which of a peer's routes this device accepts and how they are taken out of the route
 * table again. The exit node setting decides whether default routes pass the filter, and the
 * device's choice on peer routes decides whether anything beyond the peer's own addresses does.
 * The networks in these tests are built by parse_cidr, whose strict rules the last test covers.
 */
#include "config_agent/exit_choice.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config_agent/peer_list_apply.hpp"

namespace tarnwick_core {
namespace {

namespace asio = boost::asio;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Dereferences the result unchecked, so it may only be given text that parse_cidr accepts.
IpNetwork cidr(const char* text) {
  return *parse_cidr(text);
}

// An absent or blank setting and auto allow any peer; off allows none. Other text must equal the
// peer's whole key after trimming: the key is 44 characters, and its first 43 are refused. Words
// are matched in their exact case, so AUTO and Off are no keywords and match no key either.
TEST(ExitChoice, SettingAllows) {
  const std::string key = "q83vEjRWeJq83vEjRWeJq83vEjRWeJq83vEjRWeJq80=";
  struct Case {
    std::optional<std::string> setting;
    bool allowed;
  };
  const Case cases[] = {
      {std::nullopt, true}, {"", true},     {"   ", true},      {"auto", true},
      {" auto ", true},     {"off", false}, {"\toff\n", false}, {"AUTO", false},
      {"Off", false},       {key, true},    {" " + key, true},  {key.substr(0, 43), false},
      {"laptop", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting.value_or("<absent>"));
    EXPECT_EQ(exit_node_setting_allows(c.setting, key), c.allowed);
  }
}

TEST(ExitChoice, FilterAcceptedRoutes) {
  const auto tunnel_ip = asio::ip::make_address("100.64.0.2");
  const auto v6 = asio::ip::make_address_v6("fd7a::2");
  const std::vector<IpNetwork> routes = {cidr("100.64.0.2/32"), cidr("10.20.0.0/16"),
                                         cidr("0.0.0.0/0"),     cidr("::/0"),
                                         cidr("100.64.0.2/24"), cidr("fd7a::2/128")};
  struct Case {
    const char* name;
    bool accept;
    std::optional<std::string> exit_node;
    std::vector<IpNetwork> expected;
  };
  const Case cases[] = {
      {"everything", true, std::nullopt, routes},
      {"no exit",
       true,
       "off",
       {cidr("100.64.0.2/32"), cidr("10.20.0.0/16"), cidr("100.64.0.2/24"), cidr("fd7a::2/128")}},
      {"own addresses only", false, std::nullopt, {cidr("100.64.0.2/32"), cidr("fd7a::2/128")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PeerListSettings settings;
    settings.accept_peer_routes = c.accept;
    settings.exit_node = c.exit_node;
    EXPECT_EQ(filter_accepted_routes(routes, "key", tunnel_ip, v6, settings), c.expected);
  }
}

TEST(ExitChoice, RoutesWithoutOwnAddress) {
  // The own /32 is listed twice and both copies must go. The /24 with the same address stays,
  // because only a full-length prefix is the address itself.
  const std::vector<IpNetwork> routes = {cidr("100.64.0.2/32"), cidr("100.64.0.2/24"),
                                         cidr("100.64.0.3/32"), cidr("fd7a::2/128"),
                                         cidr("100.64.0.2/32")};
  EXPECT_THAT(routes_without_own_address(routes, asio::ip::make_address("100.64.0.2")),
              ElementsAre(cidr("100.64.0.2/24"), cidr("100.64.0.3/32"), cidr("fd7a::2/128")));
  // Only the /128 goes, and the repeated IPv4 host route stays twice: 5 - 1 = 4.
  EXPECT_THAT(routes_without_own_address(routes, asio::ip::make_address("fd7a::2")),
              ::testing::SizeIs(4));
}

TEST(ExitChoice, UnrouteLeavesOtherKeysAlone) {
  dataplane::RouteTable<dataplane::PeerKey> table;
  const dataplane::PeerKey mine{{1}};
  const dataplane::PeerKey other{{2}};
  table.insert(asio::ip::make_address("10.1.0.0"), 16, mine);
  table.insert(asio::ip::make_address("10.2.0.0"), 16, other);
  // One prefix is held by this key, one by another key and one by nobody. Only the first is
  // removed, and the result names just what was removed, so a second call returns nothing.
  const auto removed = unroute_peer_prefixes(
      table, {cidr("10.1.0.0/16"), cidr("10.2.0.0/16"), cidr("10.3.0.0/16")}, mine);
  EXPECT_THAT(removed, ElementsAre(cidr("10.1.0.0/16")));
  EXPECT_EQ(table.size(), 1u);
  EXPECT_THAT(unroute_peer_prefixes(table, {cidr("10.1.0.0/16")}, mine), IsEmpty());
}

// The whole text must be an address, a slash and plain digits, up to 32 for IPv4 and 128 for IPv6.
// Blanks, signs, a missing length and an IPv6 zone are refused.
TEST(ExitChoice, ParseCidr) {
  struct Case {
    const char* text;
    std::optional<std::string> parsed;
  };
  const Case cases[] = {
      {"10.1.2.3/24", "10.1.2.3/24"},  // host bits kept
      {"0.0.0.0/0", "0.0.0.0/0"},     {"fd00::1/64", "fd00::1/64"},
      {"10.1.2.3/33", std::nullopt},  {"fd00::/129", std::nullopt},
      {" 10.1.2.3/24", std::nullopt},  // not trimmed
      {"10.1.2.3/24 ", std::nullopt}, {"10.1.2.3", std::nullopt},
      {"10.1.2.3/", std::nullopt},    {"10.1.2.3/+8", std::nullopt},
      {"10.1.2.3/-8", std::nullopt},  {"fe80::1%eth0/64", std::nullopt},
      {"banana/8", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parse_cidr(c.text);
    // Has to be an assertion that ends the test: a parse that succeeds where none is expected
    // would otherwise go on to dereference the empty expected text.
    ASSERT_EQ(parsed.has_value(), c.parsed.has_value());
    if (parsed) {
      EXPECT_EQ(parsed->to_string(), *c.parsed);
    }
  }
}

}  // namespace
}  // namespace tarnwick_core
