// The resolver without a network of its own: what it reads of nsswitch.conf, which names are
// mDNS's, how answers are put together, addresses answered as they stand, and a name of this
// machine's hosts file. Name servers that answer slowly, never, or with no address are tried in
// a namespace: resolver_netns_test.cpp.
#include "resolver/resolver.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "resolver/host_sources.hpp"
#include "resolver/other_sources_lane.hpp"
#include "support/coro.hpp"

namespace tarnwick_core::resolver {
namespace {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;
using namespace std::chrono_literals;

TEST(HostSources, TheHostsLineInItsOrderWithoutActions) {
  const struct {
    const char* text;
    std::vector<std::string> order;
    bool other;
    bool mdns;
  } cases[] = {
      {"hosts: files dns\n", {"files", "dns"}, false, false},
      {"passwd: files\nhosts:          files mdns4_minimal [NOTFOUND=return] dns myhostname\n",
       {"files", "mdns4_minimal", "dns", "myhostname"},
       true,
       true},
      {"hosts: files resolve [!UNAVAIL=return] dns\n", {"files", "resolve", "dns"}, true, false},
      {"hosts: dns [ NOTFOUND=return ] files # comment words\n", {"dns", "files"}, false, false},
      {"HOSTS: DNS Files\n", {"dns", "files"}, false, false},
      {"# hosts: mdns\npasswd: files\n", {"files", "dns"}, false, false},
      {"", {"files", "dns"}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const HostSources sources = parse_host_sources(c.text);
    EXPECT_EQ(sources.order, c.order);
    EXPECT_EQ(sources.has_other_source(), c.other);
    EXPECT_EQ(sources.has_mdns(), c.mdns);
  }
  EXPECT_EQ(read_host_sources("/nonexistent/nsswitch.conf").order,
            (std::vector<std::string>{"files", "dns"}));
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

TEST(Resolver, TheSystemsGetaddrinfoForOtherSourcesGivesTheSameKindsOfAnswer) {
  const Answer local = system_lookup("localhost", Family::kIpv4);
  ASSERT_TRUE(local.ok()) << local.error;
  for (const auto& address : local.addresses) EXPECT_TRUE(address.is_v4());
}

}  // namespace
}  // namespace tarnwick_core::resolver
