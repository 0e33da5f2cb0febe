/*
 * Checks how a host's interface list becomes an ordered list of UDP endpoints to offer, and how
 * the helpers behind it classify interface names, filter addresses and derive subnets. The tests
 * build snapshots by hand with entry() and down(), and FakeHost passes them, together with a
 * default route source, to the gathering code through HostFacilities callbacks. Log lines come
 * back into the same object, so a test can compare both the endpoints and what was reported. Only
 * the last test reads the interfaces of the machine it runs on.
 */
#include "underlay/host_candidates.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnwick_core::underlay {
namespace {

namespace ip = boost::asio::ip;

// Malformed address text throws from make_address, so a typo in a table fails the test. The
// netmask's family is not checked against the address, which lets LocalSubnets build a mismatched
// pair.
InterfaceEntry entry(const char* name, const char* address, const char* netmask = nullptr,
                     bool up = true, bool loopback = false) {
  InterfaceEntry e;
  e.name = name;
  e.up = up;
  e.loopback = loopback;
  e.address = ip::make_address(address);
  if (netmask != nullptr) e.netmask = ip::make_address(netmask);
  return e;
}

InterfaceEntry down(const char* name, const char* address, const char* netmask = nullptr) {
  return entry(name, address, netmask, false);
}

std::optional<IpNetwork> mesh() {
  return IpNetwork::make(ip::make_address("100.64.0.1"), 10);
}

// A host whose default route leaves from `source` and whose interfaces are `list`; it keeps
// the lines it would have logged.
struct FakeHost {
  FakeHost(std::optional<const char*> default_source, Result<InterfaceSnapshot> interfaces)
      : source(default_source), list(std::move(interfaces)) {}

  std::optional<const char*> source;
  Result<InterfaceSnapshot> list;
  std::vector<std::string> lines;

  // The callbacks capture this, so the FakeHost must stay alive and in place for as long as the
  // returned facilities are used. The interfaces callback returns a copy, so every call sees the
  // same list.
  HostFacilities facilities() {
    HostFacilities f;
    f.default_route_source = [this]() -> std::optional<ip::address_v4> {
      // An empty source stands for a host without a default route.
      if (!source) return std::nullopt;
      return ip::make_address_v4(*source);
    };
    f.interfaces = [this] { return list; };
    f.log = [this](std::string_view line) { lines.emplace_back(line); };
    return f;
  }
};

// Keeps the order of the endpoints, so comparing the result also checks priority. The port follows
// a bare colon without brackets, which reads clearly only for IPv4.
std::vector<std::string> texts(const std::vector<ip::udp::endpoint>& endpoints) {
  std::vector<std::string> out;
  for (const auto& e : endpoints)
    out.push_back(e.address().to_string() + ":" + std::to_string(e.port()));
  return out;
}

TEST(HostCandidates, VirtualInterfaceNames) {
  // UTUN3 and Bridge0 show that letter case does not matter, while br0 shows that the start of
  // "bridge" is not enough to count as virtual.
  const std::pair<const char*, bool> cases[] = {
      {"en0", false},
      {"eth0", false},
      {"wlan0", false},
      {"UTUN3", true},
      {"utun0", true},
      {"bridge100", true},
      {"Bridge0", true},
      {"docker0", true},
      {"veth1a2b", true},
      {"virbr0", true},
      {"vEthernet (WSL)", true},
      {"Hyper-V Switch", true},
      {"vmnet8", true},
      {"vmenet0", true},
      {"VirtualBox Host", true},
      {"vboxnet0", true},
      {"wsl", true},
      {"zerotier1", true},
      {"tailscale0", true},
      {"tarnwick0", true},
      {"VMware Network", true},
      {"br0", false},
      {"", false},
  };
  for (auto [name, is_virtual] : cases) EXPECT_EQ(is_virtual_interface(name), is_virtual) << name;
}

TEST(HostCandidates, UsableHostIpv4) {
  const std::pair<const char*, bool> cases[] = {
      {"192.168.1.20", true},     {"10.0.0.5", true},       {"169.254.10.1", false},
      {"169.253.255.255", true},  {"224.0.0.1", false},     {"239.255.255.255", false},
      {"223.255.255.255", true},  {"240.0.0.1", true},      {"255.255.255.254", true},
      {"255.255.255.255", false}, {"0.0.0.0", false},       {"127.0.0.1", false},
      {"127.8.9.10", false},      {"100.64.0.9", false},    {"100.127.255.255", false},
      {"100.128.0.1", true},      {"100.63.255.255", true},
  };
  for (auto [address, usable] : cases) {
    EXPECT_EQ(is_usable_host_ipv4(ip::make_address_v4(address), mesh()), usable) << address;
  }
  // The same address was refused above, so it is the mesh argument that excludes it and not a
  // fixed range.
  EXPECT_TRUE(is_usable_host_ipv4(ip::make_address_v4("100.64.0.9"), std::nullopt));
}

TEST(HostCandidates, GatherOrdersAndFilters) {
  struct Case {
    const char* name;
    std::optional<const char*> source;
    InterfaceSnapshot list;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"default route first, then physical, then virtual",
       "192.168.1.20",
       {entry("en0", "192.168.1.20"), entry("en1", "10.0.0.5"), entry("bridge100", "192.168.64.1")},
       {"192.168.1.20:51820", "10.0.0.5:51820", "192.168.64.1:51820"}},
      {"address bytes order, not text order",
       {},
       {entry("en0", "192.168.1.2"), entry("en1", "10.0.0.9"), entry("en2", "9.0.0.1")},
       {"9.0.0.1:51820", "10.0.0.9:51820", "192.168.1.2:51820"}},
      {"mesh, link-local and loopback addresses are never offered",
       {},
       {entry("utun4", "100.64.0.1"), entry("en0", "169.254.3.4"), entry("en5", "127.0.0.2"),
        entry("lo", "127.0.0.1", nullptr, true, true), entry("en1", "100.64.7.7"),
        entry("en2", "10.1.1.1")},
       {"10.1.1.1:51820"}},
      {"default route source on an interface is offered once, first",
       "10.0.0.5",
       {entry("en1", "10.0.0.5"), entry("en0", "10.0.0.1")},
       {"10.0.0.5:51820", "10.0.0.1:51820"}},
      {"an unusable default route source is left out",
       "100.64.0.1",
       {entry("en0", "10.0.0.1")},
       {"10.0.0.1:51820"}},
      {"duplicates merged",
       {},
       {entry("en0", "10.0.0.1"), entry("en1", "10.0.0.1"), entry("en2", "10.0.0.2")},
       {"10.0.0.1:51820", "10.0.0.2:51820"}},
      {"down interfaces and IPv6 entries contribute nothing",
       {},
       {down("en0", "10.0.0.1"), entry("en1", "2001:db8::1"), entry("en2", "10.0.0.2")},
       {"10.0.0.2:51820"}},
      {"nothing at all", {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost host{c.source, c.list};
    EXPECT_EQ(texts(gather_host_candidates(51820, mesh(), host.facilities())), c.expected);
    // No case has more than three usable addresses or a failed listing, so there is nothing to
    // report.
    EXPECT_TRUE(host.lines.empty());
  }
}

TEST(HostCandidates, SevenAddressesOfferFourAndLogTheRest) {
  FakeHost host{"192.168.1.20",
                InterfaceSnapshot{entry("en0", "192.168.1.20"), entry("bridge0", "192.168.64.1"),
                                  entry("en1", "10.0.0.5"), entry("docker0", "172.17.0.1"),
                                  entry("en2", "172.16.0.3"), entry("en3", "10.0.0.4"),
                                  entry("utun2", "10.99.0.1")}};
  EXPECT_EQ(texts(gather_host_candidates(7000, mesh(), host.facilities())),
            (std::vector<std::string>{"192.168.1.20:7000", "10.0.0.4:7000", "10.0.0.5:7000",
                                      "172.16.0.3:7000"}));
  // Fatal on a mismatch, since the next check indexes the first line.
  ASSERT_EQ(host.lines.size(), 1u);
  EXPECT_EQ(host.lines[0],
            "[tarnwick] ice: 7 usable interface addresses - offering the 4 highest-priority, "
            "dropping [10.99.0.1, 172.17.0.1, 192.168.64.1]");
}

TEST(HostCandidates, InterfaceListFailureKeepsTheDefaultRouteAddress) {
  FakeHost host{"192.168.1.20", Error{"Cannot allocate memory (os error 12)"}};
  EXPECT_EQ(texts(gather_host_candidates(51820, std::nullopt, host.facilities())),
            (std::vector<std::string>{"192.168.1.20:51820"}));
  ASSERT_EQ(host.lines.size(), 1u);
  EXPECT_EQ(host.lines[0],
            "[tarnwick] ice: could not enumerate interfaces (Cannot allocate memory (os error 12)) "
            "- using the default route address only");

  // With neither a list nor a default route there is nothing to offer, yet the failure is still
  // logged once.
  FakeHost bare{{}, Error{"boom"}};
  EXPECT_TRUE(gather_host_candidates(51820, std::nullopt, bare.facilities()).empty());
  EXPECT_EQ(bare.lines.size(), 1u);
}

TEST(HostCandidates, NextHostIpv4MarksVirtualAndKeepsListOrder) {
  const InterfaceSnapshot list{entry("UTUN3", "10.9.0.1"), entry("en0", "10.0.0.1"),
                               entry("en1", "10.0.0.2")};
  // The last argument names an address to leave out, so en1 is missing from the result. UTUN3
  // stays first despite being virtual and having the higher address, so no sorting happens at this
  // step.
  const auto entries = next_host_ipv4(list, std::nullopt, ip::make_address_v4("10.0.0.2"));
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_TRUE(entries[0].is_virtual);
  EXPECT_EQ(entries[0].address.to_string(), "10.9.0.1");
  EXPECT_FALSE(entries[1].is_virtual);
  EXPECT_EQ(entries[1].address.to_string(), "10.0.0.1");
}

TEST(HostCandidates, LocalSubnets) {
  const InterfaceSnapshot list{
      entry("en0", "192.168.1.20", "255.255.255.0"),
      entry("en0", "fe80::1", "ffff:ffff:ffff:ffff::"),
      entry("en0", "2001:db8:1::20", "ffff:ffff:ffff:ffff::"),
      entry("en1", "::1", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"),
      entry("en2", "10.1.2.3", "255.255.255.255"),
      entry("en3", "10.4.0.1", "ffff::"),  // netmask of the other family
      entry("en4", "10.5.0.1"),            // no netmask
      entry("bridge100", "192.168.64.1", "255.255.255.0"),
      entry("lo", "127.0.0.1", "255.0.0.0", true, true),
      down("en5", "172.16.0.1", "255.255.0.0"),
      entry("en6", "169.254.1.1", "255.255.0.0"),
      entry("en7", "100.64.0.5", "255.192.0.0"),
      entry("en8", "172.20.1.1", "255.255.240.0"),
  };
  std::vector<std::string> got;
  for (const auto& network : local_subnets(list, mesh())) got.push_back(network.to_string());
  EXPECT_EQ(got, (std::vector<std::string>{"192.168.1.20/24", "2001:db8:1::20/64", "10.1.2.3/32",
                                           "172.20.1.1/20"}));
}

TEST(HostCandidates, GlobalIpv6Addresses) {
  // 1fff::1 and 4000::1 lie just outside the global unicast range 2000::/3, and 3fff:ffff::1 is
  // still inside it. The address on utun3 is kept but marked virtual.
  const InterfaceSnapshot list{
      entry("en0", "fe80::1"),
      entry("en0", "2001:db8::5"),
      entry("utun3", "2a00:1::1"),
      entry("en1", "3fff:ffff::1"),
      entry("en1", "4000::1"),
      entry("en1", "1fff::1"),
      entry("en2", "fd00::1"),
      down("en3", "2001:db8::9"),
      entry("lo", "::1", nullptr, true, true),
      entry("en4", "10.0.0.1"),
  };
  const auto entries = global_ipv6_address(list);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].address.to_string(), "2001:db8::5");
  EXPECT_FALSE(entries[0].is_virtual);
  EXPECT_EQ(entries[1].address.to_string(), "2a00:1::1");
  EXPECT_TRUE(entries[1].is_virtual);
  EXPECT_EQ(entries[2].address.to_string(), "3fff:ffff::1");
}

TEST(HostCandidates, DownInterfacesContributeNothing) {
  // Both entries have ordinary addresses and matching netmasks, so being down is the only reason
  // for the empty results.
  const InterfaceSnapshot list{down("en0", "192.168.1.20", "255.255.255.0"),
                               down("en0", "2001:db8::1", "ffff:ffff:ffff:ffff::")};
  EXPECT_TRUE(next_host_ipv4(list, std::nullopt, std::nullopt).empty());
  EXPECT_TRUE(local_subnets(list, std::nullopt).empty());
  EXPECT_TRUE(global_ipv6_address(list).empty());
}

TEST(HostCandidates, ReadsTheHostsOwnList) {
  auto list = read_os_interfaces();
  ASSERT_TRUE(list) << list.error();
  bool loopback_seen = false;
  for (const auto& e : *list) {
    if (e.loopback && e.address && *e.address == ip::make_address("127.0.0.1")) {
      loopback_seen = true;
      ASSERT_TRUE(e.netmask);
      EXPECT_EQ(netmask_prefix_length(*e.netmask), 8u);
    }
  }
  EXPECT_TRUE(loopback_seen);
  // Whatever the host's routes are, the real facilities never offer a loopback address.
  for (const auto& candidate : gather_host_candidates(51820, std::nullopt)) {
    EXPECT_FALSE(candidate.address().is_loopback());
  }
}

}  // namespace
}  // namespace tarnwick_core::underlay
