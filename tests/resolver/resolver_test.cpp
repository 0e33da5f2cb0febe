// The resolver without a network of its own: what it reads of nsswitch.conf, which names are
// mDNS's, how answers are put together, addresses answered as they stand, and a name of this
// machine's hosts file. Name servers that answer slowly, never, or with no address are tried in
// a namespace: resolver_netns_test.cpp.
#include "resolver/resolver.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "resolver/address_order.hpp"
#include "resolver/host_sources.hpp"
#include "resolver/other_sources_lane.hpp"
#include "resolver/system_files.hpp"
#include "support/coro.hpp"
#include "support/temp_dir.hpp"

namespace tarnwick_core::resolver {
namespace {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;
using namespace std::chrono_literals;

// What the walk does after each status of each source, as "S N U T" letters (success, not
// found, unavailable, try again) where it returns, "m" where it merges, "-" where it goes on.
std::vector<std::string> actions_of(const HostSources& sources) {
  std::vector<std::string> out;
  for (const auto& source : sources.sources) {
    std::string letters;
    const char* names = "SNUT";
    for (int s = 0; s < 4; ++s) {
      const SourceAction action = source.on[s];
      letters += action == SourceAction::kReturn  ? names[s]
                 : action == SourceAction::kMerge ? 'm'
                                                  : '-';
    }
    out.push_back(letters);
  }
  return out;
}

// As the C library reads the file: the last line of the database, names as written, a line
// it cannot read spoiling the whole file (nothing is found then), a last line without its
// newline not read.
TEST(HostSources, TheHostsLineInItsOrderWithItsActions) {
  const struct {
    const char* text;
    std::vector<std::string> order;
    std::vector<std::string> actions;
    bool other;
    bool mdns;
  } cases[] = {
      {"hosts: files dns\n", {"files", "dns"}, {"S---", "S---"}, false, false},
      {"passwd: files\nhosts:          files mdns4_minimal [NOTFOUND=return] dns myhostname\n",
       {"files", "mdns4_minimal", "dns", "myhostname"},
       {"S---", "SN--", "S---", "S---"},
       true,
       true},
      {"hosts: files resolve [!UNAVAIL=return] dns\n",
       {"files", "resolve", "dns"},
       {"S---", "SN-T", "S---"},
       true,
       false},
      // No comments within a line: its words are sources the C library does not find.
      {"hosts: dns [ NOTFOUND=return TRYAGAIN=Return ] files # two words\n",
       {"dns", "files", "#", "two", "words"},
       {"SN-T", "S---", "S---", "S---", "S---"},
       true,
       false},
      {"hosts: files [SUCCESS=merge]\n", {"files"}, {"m---"}, false, false},
      {"hosts: dns\nhosts: files\n", {"files"}, {"S---"}, false, false},
      {"hosts: Files DNS\n", {"Files", "DNS"}, {"S---", "S---"}, true, false},
      {"HOSTS: dns\n", {"files", "dns"}, {"S---", "S---"}, false, false},
      {"hosts files\n", {"files"}, {"S---"}, false, false},
      {"hosts:files\n", {"files"}, {"S---"}, false, false},
      {"# hosts: mdns\npasswd: files\n", {"files", "dns"}, {"S---", "S---"}, false, false},
      {"hosts: dns\nhosts: files", {"dns"}, {"S---"}, false, false},
      {"", {"files", "dns"}, {"S---", "S---"}, false, false},
      // Nothing at all.
      {"hosts:\n", {}, {}, false, false},
      {"hosts: [NOTFOUND=return] files\n", {}, {}, false, false},
      {"hosts: files [NOTFOUND=return dns\n", {}, {}, false, false},
      {"hosts: files [NOTFOUND=stop] dns\n", {}, {}, false, false},
      {"hosts: files [] dns\n", {}, {}, false, false},
      {"hosts: files\npasswd: files [SUCCESS\n", {}, {}, false, false},
      {"sudoers: files [x\nhosts: dns\n", {"dns"}, {"S---"}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const HostSources sources = parse_host_sources(c.text);
    EXPECT_EQ(sources.order(), c.order);
    EXPECT_EQ(actions_of(sources), c.actions);
    EXPECT_EQ(sources.has_other_source(), c.other);
    EXPECT_EQ(sources.has_mdns(), c.mdns);
  }
}

TEST(HostSources, HostConfMultiAsTheCLibraryReadsIt) {
  EXPECT_FALSE(parse_host_conf_multi(""));
  EXPECT_TRUE(parse_host_conf_multi("multi on\n"));
  EXPECT_TRUE(parse_host_conf_multi("order hosts,bind\nMULTI On\n"));
  EXPECT_FALSE(parse_host_conf_multi("multi on\nmulti off\n"));
}

// gai.conf's lines each replace the C library's whole table of their kind; lines it would not
// take change nothing.
TEST(AddressOrder, GaiConfTablesAsTheCLibraryReadsThem) {
  const auto at = [](const char* text) { return ip::make_address(text); };
  const AddressPolicy none = AddressPolicy::parse("");
  EXPECT_EQ(none.precedence(at("::1")), 50);
  EXPECT_EQ(none.precedence(at("192.0.2.1")), 10);
  EXPECT_EQ(none.scope(at("169.254.1.1")), 2);
  EXPECT_EQ(none.scope(at("10.1.1.1")), 14);
  const AddressPolicy ipv4_first = AddressPolicy::parse("precedence ::ffff:0:0/96 100 # ipv4\n");
  EXPECT_EQ(ipv4_first.precedence(at("192.0.2.1")), 100);
  EXPECT_EQ(ipv4_first.precedence(at("::1")), 40) << "the default table is gone";
  EXPECT_EQ(ipv4_first.label(at("::1")), 0) << "labels keep theirs";
  const AddressPolicy scoped = AddressPolicy::parse(
      "scopev4 192.0.2.0/24 5\nscopev4 ::ffff:192.0.2.128/121 7\nreload yes\n"
      "label ::1 x\nprecedence 192.0.2.0/24 5\nlabel ::/129 1\nlabel 2001:db8::/32 9\n");
  EXPECT_EQ(scoped.scope(at("192.0.2.9")), 5);
  EXPECT_EQ(scoped.scope(at("192.0.2.130")), 7) << "the longer prefix first";
  EXPECT_EQ(scoped.scope(at("127.0.0.1")), 14) << "the default table is gone";
  EXPECT_EQ(scoped.precedence(at("::1")), 50);
  EXPECT_EQ(scoped.label(at("2001:db8::1")), 9);
  EXPECT_EQ(scoped.label(at("::1")), 1) << "one label line replaces the table";
}

// Numbers as strtoul reads them: a sign is taken, and "-" wraps around, so that "-1" is too
// large for any field and a very large negative number is a small one.
TEST(AddressOrder, GaiConfNumbersWithASign) {
  const ip::address v4 = ip::make_address("192.0.2.1");
  const struct {
    const char* line;
    int precedence;  // of an IPv4 address; 10: the line was not taken (the default table)
  } rows[] = {
      {"precedence ::ffff:0:0/96 +100", 100},
      {"precedence ::ffff:0:0/+96 100", 100},
      {"precedence ::ffff:0:0/+96 +100", 100},
      {"precedence ::ffff:0:0/96 -0", 0},
      {"precedence ::ffff:0:0/-0 7", 7},
      {"precedence ::ffff:0:0/96 -18446744073709551515", 101},
      {"precedence ::ffff:0:0/-18446744073709551520 3", 3},
      {"precedence ::ffff:0:0/96 -1", 10},
      {"precedence ::ffff:0:0/-96 100", 10},
      {"precedence ::ffff:0:0/96 +", 10},
      {"precedence ::ffff:0:0/96 -", 10},
      {"precedence ::ffff:0:0/96 +-5", 10},
      {"precedence ::ffff:0:0/96 ++5", 10},
      {"precedence ::ffff:0:0/96 18446744073709551616", 10},
      {"precedence ::ffff:0:0/96 -18446744073709551616", 10},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(AddressPolicy::parse(row.line).precedence(v4), row.precedence) << row.line;
  }
  EXPECT_EQ(AddressPolicy::parse("scopev4 192.0.2.0/+24 +5").scope(v4), 5);
  EXPECT_EQ(AddressPolicy::parse("label ::ffff:0:0/+96 +9").label(v4), 9);
}

// Rules the namespaces of the system comparison cannot show: a tunnel's source (native
// transport), a deprecated source and IPv4's own network, each against the order given.
TEST(AddressOrder, TheRulesBetweenDestinationsOfEqualPrecedence) {
  const AddressPolicy policy = AddressPolicy::defaults();
  const auto at = [](const char* text) { return ip::make_address(text); };
  const auto facts = [&](const char* source, std::uint32_t index, bool native,
                         bool deprecated = false, unsigned prefix = 64) {
    SourceFacts f;
    f.source = at(source);
    f.index = index;
    f.native = native;
    f.deprecated = deprecated;
    f.prefix_length = prefix;
    return f;
  };
  const std::vector<ip::address> two{at("2001:db8:1::1"), at("2001:db8:2::1")};
  EXPECT_EQ(order_addresses(
                two, {facts("2001:db8:5::2", 7, false), facts("2001:db8:6::2", 2, true)}, policy),
            (std::vector<ip::address>{two[1], two[0]}))
      << "native transport before a tunnel";
  EXPECT_EQ(
      order_addresses(two, {facts("2001:db8:5::2", 2, true, true), facts("2001:db8:6::2", 2, true)},
                      policy),
      (std::vector<ip::address>{two[1], two[0]}))
      << "a deprecated source last";
  const std::vector<ip::address> v4{at("192.0.2.50"), at("10.9.0.77")};
  EXPECT_EQ(order_addresses(
                v4, {facts("10.9.0.2", 2, true, false, 24), facts("10.9.0.2", 2, true, false, 24)},
                policy),
            (std::vector<ip::address>{v4[1], v4[0]}))
      << "the source's own network first";
  SourceFacts unreachable;
  EXPECT_EQ(order_addresses(v4, {unreachable, facts("10.9.0.2", 2, true, false, 24)}, policy),
            (std::vector<ip::address>{v4[1], v4[0]}));
}

TEST(HostSources, ResolvConfAsTheCLibraryReadsIt) {
  const struct {
    const char* file;
    const char* env;
    const char* local_domain;
    std::vector<std::string> servers;
    std::vector<std::string> search;
    int ndots;
    bool rotate;
  } cases[] = {
      {"nameserver 127.0.0.53\nsearch a.test b.test\n",
       "",
       nullptr,
       {"127.0.0.53"},
       {"a.test", "b.test"},
       1,
       false},
      // Three servers at most, bad ones passed over; the last of search and domain wins.
      {"nameserver 10.0.0.1\nnameserver bogus\nnameserver ::1\nnameserver 10.0.0.3\n"
       "nameserver 10.0.0.4\nsearch a.test\ndomain c.test\n",
       "",
       nullptr,
       {"10.0.0.1", "::1", "10.0.0.3"},
       {"c.test"},
       1,
       false},
      {"# nameserver 10.0.0.9\n; nameserver 10.0.0.8\noptions ndots:20 rotate\n",
       "",
       nullptr,
       {},
       {"host.test"},
       15,
       true},
      {"search a b c d e f g\noptions ndots:3\n",
       "ndots:2",
       "x.test y.test",
       {},
       {"x.test", "y.test"},
       2,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const ResolvConf conf = parse_resolv_conf(c.file, c.env, c.local_domain, "host.test");
    EXPECT_EQ(conf.servers, c.servers);
    EXPECT_EQ(conf.search, c.search);
    EXPECT_EQ(conf.ndots, c.ndots);
    EXPECT_EQ(conf.rotate, c.rotate);
  }
  EXPECT_EQ(parse_resolv_conf("search a b c d e f g\n").search.size(), 6u);
}

TEST(HostSources, TheHostsFileIndexedByEveryNameOfALineInAnyCase) {
  const HostsFile file = HostsFile::parse(
      "127.0.0.1 localhost\n"
      "# 10.0.0.1 commented.test\n"
      "10.0.0.2 Web.Test web # alias and comment\n"
      "2001:db8::2 web.test\n"
      "10.0.0.2 web.test\n"
      "not-an-address bad.test\n"
      "10.0.0.3\n"
      "10.0.0.4\tTabbed.test");
  const auto addresses = [&](const char* name) {
    const auto found = file.find(name);
    return std::vector<ip::address>(found.begin(), found.end());
  };
  EXPECT_EQ(addresses("WEB.test"), (std::vector<ip::address>{ip::make_address("10.0.0.2"),
                                                             ip::make_address("2001:db8::2")}));
  EXPECT_EQ(addresses("web"), std::vector<ip::address>{ip::make_address("10.0.0.2")});
  EXPECT_EQ(addresses("tabbed.test"), std::vector<ip::address>{ip::make_address("10.0.0.4")});
  for (const char* absent : {"commented.test", "bad.test", "web.test.", "alias", "#"})
    EXPECT_TRUE(file.find(absent).empty()) << absent;
}

// gai.conf and host.conf are read again when they change, as the other files are, whatever
// gai.conf's "reload" says; gone, the C library's defaults hold again.
TEST(SystemFiles, GaiConfAndHostConfReadAgainWhenTheyChange) {
  tarnwick_test::TempDir dir;
  SystemFilesPaths paths{(dir.path() / "nsswitch.conf").string(),
                         (dir.path() / "resolv.conf").string(), (dir.path() / "hosts").string(),
                         (dir.path() / "gai.conf").string(), (dir.path() / "host.conf").string()};
  SystemFiles files(paths);
  const auto ipv4 = ip::make_address("192.0.2.1");
  EXPECT_EQ(files.current()->policy->precedence(ipv4), 10);
  EXPECT_FALSE(files.current()->hosts_multi);
  std::ofstream(paths.gai_conf) << "reload no\nprecedence ::ffff:0:0/96 100\n";
  std::ofstream(paths.host_conf) << "multi on\n";
  EXPECT_EQ(files.current()->policy->precedence(ipv4), 100);
  EXPECT_TRUE(files.current()->hosts_multi);
  std::filesystem::remove(paths.gai_conf);
  EXPECT_EQ(files.current()->policy->precedence(ipv4), 10);
}

TEST(SystemFiles, ReadOnceAndAgainOnlyWhenAFileChanged) {
  tarnwick_test::TempDir dir;
  SystemFilesPaths paths{(dir.path() / "nsswitch.conf").string(),
                         (dir.path() / "resolv.conf").string(), (dir.path() / "hosts").string()};
  SystemFiles files(paths);
  const auto none = files.current();
  EXPECT_EQ(none->sources.order(), (std::vector<std::string>{"files", "dns"}));
  EXPECT_FALSE(none->hosts_readable) << "no hosts file: the source is unavailable";

  std::ofstream(paths.hosts) << "10.0.0.1 one.test\n";
  const auto first = files.current();
  ASSERT_TRUE(first->hosts_readable);
  EXPECT_FALSE(first->hosts->find("one.test").empty());
  EXPECT_EQ(files.current(), first) << "nothing changed, nothing read";

  // Rewritten in place: the same file, its size and times changed.
  std::ofstream(paths.hosts) << "10.0.0.1 two.test 2.test\n";
  const auto second = files.current();
  EXPECT_TRUE(second->hosts->find("one.test").empty());
  EXPECT_FALSE(second->hosts->find("two.test").empty());

  // A new file put in place (another inode); the hosts index is kept, not copied.
  std::ofstream(dir.path() / "next") << "hosts: files [NOTFOUND=return] dns\n";
  std::filesystem::rename(dir.path() / "next", paths.nsswitch);
  const auto third = files.current();
  EXPECT_EQ(third->sources.sources[0].after(SourceStatus::kNotFound), SourceAction::kReturn);
  EXPECT_NE(third->sources_version, second->sources_version);
  EXPECT_EQ(third->hosts, second->hosts);

  std::ofstream(paths.resolv_conf) << "nameserver 127.0.0.9\n";
  EXPECT_EQ(files.current()->resolv.servers, std::vector<std::string>{"127.0.0.9"});
  std::filesystem::remove(paths.hosts);
  EXPECT_FALSE(files.current()->hosts_readable);
}

// A large hosts file is read away from the asking thread: until its reading is done the
// files are as they were, then its new index replaces the old one whole.
TEST(SystemFiles, ALargeHostsFileIsReadAwayAndTakenWholeOnceRead) {
  tarnwick_test::TempDir dir;
  SystemFilesPaths paths{(dir.path() / "nsswitch.conf").string(),
                         (dir.path() / "resolv.conf").string(), (dir.path() / "hosts").string()};
  const auto write_big = [&](const char* last) {
    std::ofstream out(paths.hosts);
    for (std::size_t written = 0; written <= kHostsReadAtOnce; written += 24)
      out << "0.0.0.0 filler.block.test\n";
    out << "10.0.0.9 " << last << "\n";
  };
  write_big("first.test");
  SystemFiles files(paths);
  const auto first = files.current();
  ASSERT_FALSE(first->hosts->find("first.test").empty()) << "the first reading is done at once";

  write_big("second.test");
  EXPECT_EQ(files.current()->hosts, first->hosts) << "answered from the file as it was";
  std::shared_ptr<const SystemFilesSnapshot> now;
  for (int i = 0; i < 500; ++i) {
    now = files.current();
    if (now->hosts != first->hosts) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(now->hosts->find("first.test").empty());
  EXPECT_FALSE(now->hosts->find("second.test").empty());
  EXPECT_FALSE(now->hosts->find("filler.block.test").empty());
  EXPECT_EQ(files.current(), now) << "read once";

  // Small again: read where it is asked for.
  std::ofstream(paths.hosts) << "10.0.0.1 small.test\n";
  EXPECT_FALSE(files.current()->hosts->find("small.test").empty());
}

TEST(HostSources, TheTimeOutAndAttemptsOfResolvConfBoundedAsTheCLibraryBoundsThem) {
  const struct {
    const char* file;
    const char* env;
    std::optional<int> timeout_ms;
    std::optional<int> attempts;
  } cases[] = {
      {"nameserver 10.0.0.1\n", "", std::nullopt, std::nullopt},
      {"options ndots:2 timeout:3 attempts:2\n", "", 3000, 2},
      {"options timeout:90 attempts:9\n", "", 30000, 5},
      {"options timeout:0\n", "", 1000, std::nullopt},
      {"options timeout:x attempts:0\n", "", std::nullopt, std::nullopt},
      {"options timeout:3\n", "timeout:1 attempts:4", 1000, 4},
      {"#options timeout:3\n", "", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const RetryOptions options = parse_retry_options(c.file, c.env);
    EXPECT_EQ(options.timeout_ms, c.timeout_ms);
    EXPECT_EQ(options.attempts, c.attempts);
  }
}

TEST(HostSources, MdnsNames) {
  for (const char* name : {"printer.local", "printer.local.", "a.b.LOCAL", ".local"})
    EXPECT_TRUE(is_mdns_name(name)) << name;
  for (const char* name : {"local", "printer.locals", "printer.localhost", "localdomain", ""})
    EXPECT_FALSE(is_mdns_name(name)) << name;
}

TEST(ResolverAnswer, AddressesOnceAndTheTextOfEachFailure) {
  const auto a = ip::make_address("192.0.2.1"), b = ip::make_address("2001:db8::1");
  EXPECT_EQ(Answer::found({a, b, a, b}).addresses, (std::vector<ip::address>{a, b}));
  const Answer none = Answer::found({});
  EXPECT_EQ(none.failure, Failure::kNoAddress);
  EXPECT_EQ(none.error, "the name has no address of that kind");
  EXPECT_EQ(Answer::failed(Failure::kNoAnswer).error, "no name server answered in time");
  EXPECT_EQ(Answer::failed(Failure::kNoSuchName).error, "the name does not exist");
  EXPECT_EQ(Answer::failed(Failure::kOther, "DNS server returned general failure").error,
            "DNS server returned general failure");
}

// A source's answer of tens of thousands of addresses, many of them twice (a module, a hosts
// file that lists a name on many lines): each address once, the first of each where it stood,
// through the answer, getaddrinfo's order and the hosts file's index alike.
TEST(ResolverAnswer, ALargeAnswerWithRepeatsKeepsTheFirstOfEach) {
  constexpr std::uint32_t kDistinct = 20'000;
  std::vector<ip::address> once;
  for (std::uint32_t i = 0; i < kDistinct; ++i) {
    if (i % 2 == 0) {
      once.push_back(ip::address_v4(0x0a000000u + i));
    } else {
      ip::address_v6::bytes_type bytes{0x20, 0x01, 0x0d, 0xb8};
      bytes[12] = static_cast<unsigned char>(i >> 24);
      bytes[13] = static_cast<unsigned char>(i >> 16);
      bytes[14] = static_cast<unsigned char>(i >> 8);
      bytes[15] = static_cast<unsigned char>(i);
      once.push_back(ip::address_v6(bytes));
    }
  }
  // Every address, then every third again from the end, then each of the first ten again.
  std::vector<ip::address> given = once;
  for (std::size_t i = once.size(); i-- > 0;) {
    if (i % 3 == 0) given.push_back(once[i]);
  }
  given.insert(given.end(), once.begin(), once.begin() + 10);
  std::rotate(given.begin(), given.begin() + 1, given.begin() + 3);  // the first two swapped...
  std::vector<ip::address> expected = once;
  std::rotate(expected.begin(), expected.begin() + 1, expected.begin() + 3);  // ...in both

  EXPECT_EQ(Answer::found(given).addresses, expected);

  const AddressPolicy policy = AddressPolicy::defaults();
  const std::vector<SourceFacts> no_route_given(given.size()), no_route_once(expected.size());
  EXPECT_EQ(order_addresses(given, no_route_given, policy),
            order_addresses(expected, no_route_once, policy));

  std::string hosts;
  for (const auto& address : given) hosts += address.to_string() + " many.test\n";
  const HostsFile file = HostsFile::parse(hosts);
  const std::span<const ip::address> listed = file.find("many.test");
  EXPECT_EQ(std::vector<ip::address>(listed.begin(), listed.end()), expected);
}

Answer look_up_here(Resolver& resolver, std::string name, Family family = Family::kAny) {
  asio::io_context ioc;
  return tarnwick_test::run_to_end(ioc, resolver.look_up(std::move(name), 10s, family));
}

TEST(Resolver, AnAddressIsItsOwnAnswerAndANameOfTheHostsFileIsFound) {
  Resolver resolver;
  const struct {
    const char* name;
    Family family;
    const char* address;  // empty: no address of that kind
  } cases[] = {
      {"203.0.113.9", Family::kAny, "203.0.113.9"},
      {"2001:db8::7", Family::kAny, "2001:db8::7"},
      {"203.0.113.9", Family::kIpv4, "203.0.113.9"},
      {"::1", Family::kIpv4, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer answer = look_up_here(resolver, c.name, c.family);
    if (*c.address == '\0') {
      EXPECT_EQ(answer.error, kNoAddressText);
    } else {
      ASSERT_TRUE(answer.ok()) << answer.error;
      EXPECT_EQ(answer.addresses, std::vector<ip::address>{ip::make_address(c.address)});
    }
  }
  EXPECT_EQ(look_up_here(resolver, "").error, kNoSuchNameText);
  EXPECT_EQ(resolver.counts().lookups, 0u) << "an address needs no lookup";

  // The machine's hosts file names localhost; IPv4 only when asked so.
  const Answer local = look_up_here(resolver, "localhost", Family::kIpv4);
  ASSERT_TRUE(local.ok()) << local.error;
  for (const auto& address : local.addresses) EXPECT_TRUE(address.is_v4() && address.is_loopback());
  EXPECT_EQ(resolver.counts().lookups, 0u);
  EXPECT_EQ(resolver.counts().open_channels, 0u);
}

TEST(NssModule, OnlyALibraryOfTheCLibrarysNamesThatLooksUpHostsIsASource) {
  // Missing, without a host lookup (the account one), and names that would be paths.
  for (const char* source : {"nosuchsource", "systemd", "../../tmp/x", "a/b", "", "Files"})
    EXPECT_EQ(NssModule::load(source), nullptr) << source;
}

}  // namespace
}  // namespace tarnwick_core::resolver
