/*
 * Exercises a longest-prefix-match table that holds IPv4 and IPv6 prefixes side by side. The
 * parameterised lookups and the removal test each load a fresh table from the same constant
 * entries, while the other tests build small tables of their own, so no test depends on another's
 * changes. Lookups take an address and pick the longest prefix containing it; insert, find and
 * remove take an address and a length and mean that one prefix.
 */
#include "dataplane/route_table.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using boost::asio::ip::make_address;
using tarnwick_core::dataplane::RouteTable;

struct Entry {
  const char* address;
  unsigned length;
  std::string peer;
};

// A table shared by the lookup cases: overlapping IPv4 and IPv6 prefixes, some written with
// host bits set, and both default routes.
const std::vector<Entry> kEntries = {
    {"100.64.0.7", 32, "A"},      {"10.1.0.0", 16, "B"},  {"10.1.2.99", 24, "C"},
    {"10.1.2.128", 25, "D"},      {"0.0.0.0", 0, "exit"}, {"fd7a::5", 128, "A"},
    {"fd7a:0:0:1::", 64, "B"},    {"fd7a::", 48, "C"},    {"::", 0, "exit6"},
    {"2001:db8::ffff", 120, "E"},
};

RouteTable<std::string> make_table() {
  RouteTable<std::string> table;
  // EXPECT rather than ASSERT, because a fatal assertion returns void and cannot be used in a
  // function that returns a value.
  for (const auto& e : kEntries)
    EXPECT_TRUE(table.insert(make_address(e.address), e.length, e.peer));
  return table;
}

// The length is that of the prefix expected to win, and is compared only when a peer is expected.
struct LookupCase {
  const char* destination;
  const char* peer;  // nullptr: no match
  unsigned length;
};

class RouteLookup : public ::testing::TestWithParam<LookupCase> {};

TEST_P(RouteLookup, FindsTheLongestMatchingPrefix) {
  const auto table = make_table();
  const auto& c = GetParam();
  const auto match = table.lookup_match(make_address(c.destination));
  if (c.peer == nullptr) {
    EXPECT_FALSE(match);
    return;
  }
  // Fatal, so that a missing match is not dereferenced below.
  ASSERT_TRUE(match);
  EXPECT_EQ(*match->value, c.peer);
  // A, B and C each have a prefix in both families, so the name alone does not tell which entry
  // won: B is 16 for IPv4 but 64 for IPv6.
  EXPECT_EQ(match->length, c.length);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RouteLookup,
    ::testing::Values(LookupCase{"100.64.0.7", "A", 32},    // host route
                      LookupCase{"100.64.0.8", "exit", 0},  // only the default covers it
                      LookupCase{"10.1.2.5", "C", 24},      // /24 entered with host bits
                      LookupCase{"10.1.2.200", "D", 25},    // longer beats shorter
                      LookupCase{"10.1.3.1", "B", 16}, LookupCase{"fd7a::5", "A", 128},
                      LookupCase{"fd7a:0:0:1::9", "B", 64}, LookupCase{"fd7a:0:0:2::9", "C", 48},
                      LookupCase{"2001:db8::ff01", "E", 120},  // /120 entered with host bits
                      LookupCase{"2001:db8::100", "exit6", 0},
                      // families stay apart: a mapped IPv4 address is IPv6 here
                      LookupCase{"::ffff:10.1.2.5", "exit6", 0}));

TEST(RouteTable, EmptyTableAndMissingFamilyMatchNothing) {
  RouteTable<int> table;
  EXPECT_EQ(table.lookup(make_address("10.0.0.1")), nullptr);
  ASSERT_TRUE(table.insert(make_address("fd00::"), 8, 1));
  // The table is no longer empty, but its only entry is IPv6.
  EXPECT_EQ(table.lookup(make_address("10.0.0.1")), nullptr);
  EXPECT_EQ(table.lookup(make_address("::ffff:10.0.0.1")), nullptr);
  EXPECT_TRUE(table.lookup(make_address("fd12::1")));
}

TEST(RouteTable, HostBitsDoNotMakeASecondEntry) {
  RouteTable<std::string> table;
  ASSERT_TRUE(table.insert(make_address("10.1.2.0"), 24, "first"));
  ASSERT_TRUE(table.insert(make_address("10.1.2.77"), 24, "second"));  // replaces
  ASSERT_TRUE(table.insert(make_address("1.2.3.4"), 0, "exit"));       // the default route
  EXPECT_EQ(table.size(), 2u);
  ASSERT_NE(table.find(make_address("10.1.2.1"), 24), nullptr);
  EXPECT_EQ(*table.find(make_address("10.1.2.1"), 24), "second");
  ASSERT_NE(table.find(make_address("0.0.0.0"), 0), nullptr);
  EXPECT_EQ(*table.find(make_address("0.0.0.0"), 0), "exit");
  // Unlike a lookup, find needs the exact length: the /24 covers this address but does not answer
  // for a /25.
  EXPECT_EQ(table.find(make_address("10.1.2.0"), 25), nullptr);
  std::vector<std::string> listed;
  table.for_each([&](const boost::asio::ip::address& a, unsigned length, const std::string& v) {
    listed.push_back(a.to_string() + "/" + std::to_string(length) + "=" + v);
  });
  // Addresses are listed with their host bits cleared, and the /24 is expected before the /0.
  EXPECT_EQ(listed, (std::vector<std::string>{"10.1.2.0/24=second", "0.0.0.0/0=exit"}));
}

TEST(RouteTable, RemoveTakesOutExactlyThatPrefix) {
  auto table = make_table();
  EXPECT_EQ(table.remove(make_address("10.1.2.1"), 24), "C");  // host bits ignored
  EXPECT_EQ(table.remove(make_address("10.1.2.0"), 24), std::nullopt);
  EXPECT_EQ(*table.lookup(make_address("10.1.2.5")), "B");
  EXPECT_EQ(*table.lookup(make_address("10.1.2.200")), "D");
  EXPECT_EQ(table.remove(make_address("0.0.0.0"), 0), "exit");
  EXPECT_EQ(table.lookup(make_address("8.8.8.8")), nullptr);
  EXPECT_EQ(table.remove(make_address("::"), 0), "exit6");
  EXPECT_EQ(table.lookup(make_address("2001:db8::100")), nullptr);
  // Three removals succeeded; the repeated one must not change the count.
  EXPECT_EQ(table.size(), kEntries.size() - 3);
  table.clear();
  EXPECT_TRUE(table.empty());
  EXPECT_EQ(table.lookup(make_address("100.64.0.7")), nullptr);
}

TEST(RouteTable, LengthBeyondTheFamilyIsRefused) {
  RouteTable<int> table;
  EXPECT_FALSE(table.insert(make_address("10.0.0.1"), 33, 1));
  EXPECT_FALSE(table.insert(make_address("fd00::1"), 129, 1));
  EXPECT_TRUE(table.insert(make_address("fd00::1"), 128, 1));
  EXPECT_TRUE(table.insert(make_address("10.0.0.1"), 32, 2));
  // The /32 for this address exists, so an excessive length must not be cut down to 32.
  EXPECT_EQ(table.remove(make_address("10.0.0.1"), 33), std::nullopt);
  EXPECT_EQ(table.find(make_address("10.0.0.1"), 33), nullptr);
  EXPECT_EQ(table.size(), 2u);
}

TEST(RouteTable, EveryLengthMatchesItsOwnPrefixOnly) {
  // One IPv6 entry per length along one address: each lookup must pick the longest one that
  // still contains the probe, which exercises the masks at every bit position.
  RouteTable<unsigned> table;
  const auto base = make_address("fd7a:115c:a1e0:ab12:4843:cd96:626b:430b").to_v6();
  // Each value is its own length, so a lookup's result names the prefix that won. Both ends are
  // included, giving 129 entries.
  for (unsigned length = 0; length <= 128; length += 1)
    ASSERT_TRUE(table.insert(base, length, length));
  auto bytes = base.to_bytes();
  for (unsigned bit = 0; bit < 128; ++bit) {
    auto probe = bytes;
    // Flipping bit n leaves the first n bits equal, so lengths 0 to n still match and n wins. For
    // bit 10, byte 1 is XORed with 0x20, turning 0x7a into 0x5a, and the /10 is expected.
    probe[bit / 8] ^= static_cast<unsigned char>(0x80 >> (bit % 8));  // first differing bit
    const unsigned* got = table.lookup(boost::asio::ip::address_v6(probe));
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(*got, bit) << "probe differing at bit " << bit;
  }
  // The probes all differ somewhere, so only the unchanged address can reach the /128.
  EXPECT_EQ(*table.lookup(base), 128u);
}

}  // namespace
