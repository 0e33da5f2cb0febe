/*
 * Checks the fixed text rules and the state changes behind the agent's control connection. The
 * first tests give tables of strings, or a DnsConfig, to free functions and compare whole results,
 * so exact URLs and message wordings are part of what is tested. The status test works on state
 * that outlives a single call, so it begins by connecting. The last two go through PushDispatch: a
 * test fills state_, hands one push at a time to dispatch_push, then reads back which history was
 * kept and how many background runs were requested.
 */
#include "config_agent/dispatch.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>

#include "config_agent/control_loop.hpp"
#include "config_agent/control_status.hpp"
#include "config_agent/recording_sender.hpp"
#include "support/coro.hpp"
#include "util/url_text.hpp"

namespace tarnwick_core {
namespace {

TEST(ControlUrl, FollowsTheServerAddress) {
  struct Case {
    std::string server_url;
    std::uint16_t port;
    std::string url;
  };
  const Case cases[] = {
      {"https://coord.example.test//", 51820, "wss://coord.example.test/ws?listen_port=51820"},
      {"https://coord.example.test:8443/base/", 51820,
       "wss://coord.example.test:8443/base/ws?listen_port=51820"},
      {"http://127.0.0.1:8080", 41641, "ws://127.0.0.1:8080/ws?listen_port=41641"},
      {"coord.example.test", 51820, "ws://coord.example.test/ws?listen_port=51820"},
      {"HTTPS://coord.example.test", 51820, "ws://HTTPS://coord.example.test/ws?listen_port=51820"},
      {"https://coord.example.test", 0, "wss://coord.example.test/ws?listen_port=0"},
      {"https://a/b/", 1, "wss://a/b/ws?listen_port=1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(control_url(c.server_url, c.port), c.url) << c.server_url;
  }
}

TEST(ControlStatus, DownSinceKeepsTheFirstFailureAndTheTextTheLatest) {
  // The status is read and set through free functions, so an earlier test may have left a failure
  // behind. Connecting clears both the time and the text.
  set_control_connected();
  EXPECT_EQ(control_down_since(), 0u);
  EXPECT_FALSE(control_last_error());

  // A failure without text still starts the down time, which is nonzero from then on because 0
  // means connected.
  set_control_error(std::nullopt);
  const std::uint64_t first = control_down_since();
  EXPECT_NE(first, 0u);
  EXPECT_FALSE(control_last_error());

  set_control_error("first");
  set_control_error("second");
  EXPECT_EQ(control_down_since(), first);
  EXPECT_EQ(control_last_error(), "second");
  // A later failure without text does not erase the last known one; only connecting does.
  set_control_error(std::nullopt);
  EXPECT_EQ(control_last_error(), "second");

  set_control_connected();
  EXPECT_EQ(control_down_since(), 0u);
  EXPECT_FALSE(control_last_error());
}

TEST(RelayToken, NeedsExactly64HexDigits) {
  const std::string good(64, 'a');
  // 4 + 56 + 4 digits make 64, which is 32 bytes. The mixed-case tail AbCd lands in bytes 30 and
  // 31, so both cases of hex digit and the byte order are covered.
  const auto token = parse_relay_token("00ff" + std::string(56, '0') + "AbCd");
  ASSERT_TRUE(token);
  EXPECT_EQ((*token)[0], 0x00);
  EXPECT_EQ((*token)[1], 0xff);
  EXPECT_EQ((*token)[30], 0xab);
  EXPECT_EQ((*token)[31], 0xcd);
  EXPECT_TRUE(parse_relay_token(good));
  // The strings ending in g0, a space and a, or +1 have the right length, so only a check of each
  // character can refuse them. A number parser that skips blanks or takes a sign would let the
  // last two through.
  for (const std::string& bad :
       {std::string(63, 'a'), std::string(65, 'a'), std::string(62, 'a') + "g0",
        std::string(62, 'a') + " a", std::string(62, 'a') + "+1", std::string()}) {
    EXPECT_FALSE(parse_relay_token(bad)) << bad;
  }
}

TEST(RelayUrl, HostAndLoggedForm) {
  struct Case {
    std::string url;
    std::string host;
    std::string logged;
  };
  const Case cases[] = {
      {"wss://relay.example.test:8443/relay", "relay.example.test",
       "wss://relay.example.test:8443/relay"},
      {"wss://user:pass@[2001:db8::7]:8443/relay", "2001:db8::7", "wss://[2001:db8::7]:8443/relay"},
      {"wss://user:p@ss@relay.example.test/x?y=@z", "ss@relay.example.test",
       "wss://relay.example.test/x?y=@z"},
      {"relay.example.test:443", "relay.example.test", "relay.example.test:443"},
      {"wss://token@relay.example.test", "relay.example.test", "wss://relay.example.test"},
      {"wss:///path", "", "wss:///path"},
      {"https://10.0.0.1#frag@x", "10.0.0.1", "https://10.0.0.1#frag@x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(relay_host_from_url(c.url), c.host) << c.url;
    EXPECT_EQ(url_without_userinfo(c.url), c.logged) << c.url;
  }
}

// A patch difference gives no message: 0.18.3 against 0.18.0 is silent. Text that does not parse
// as a version, such as v0.19.0 or a lone 0, is silent too, but a blank version gets its own
// message. Blanks and a plus sign are accepted when parsing, and the message still shows the
// server's text untouched.
TEST(VersionSkew, ComparesMajorAndMinorOnly) {
  const std::string newer =
      "coordination server is v{}, this client is v0.18.0 - the server is newer than this "
      "client. Anything one side gained since the other's version simply won't be used; "
      "nothing is blocked";
  const std::string older =
      "coordination server is v{}, this client is v0.18.0 - the server is older than this "
      "client. Anything one side gained since the other's version simply won't be used; "
      "nothing is blocked";
  // Takes the text by value, so each case fills in its own copy and the two templates keep their
  // placeholder.
  auto with = [](std::string text, const std::string& version) {
    return text.replace(text.find("{}"), 2, version);
  };
  struct Case {
    std::string server;
    std::optional<std::string> message;
  };
  const Case cases[] = {
      {"0.18.3", std::nullopt},
      {"0.19.0", with(newer, "0.19.0")},
      {"1.0.0", with(newer, "1.0.0")},
      {"0.17.9", with(older, "0.17.9")},
      {" +0.19 ", with(newer, " +0.19 ")},
      {"v0.19.0", std::nullopt},
      {"0.19-beta", std::nullopt},
      {"0", std::nullopt},
      {"",
       "the coordination server is older than Tarnwick 0.18.0 - too old to report its own "
       "version. Features added since then will be missing"},
      {"  ",
       "the coordination server is older than Tarnwick 0.18.0 - too old to report its own "
       "version. Features added since then will be missing"},
  };
  for (const auto& c : cases) {
    // The brackets make the empty and the blank version distinguishable in a failure.
    EXPECT_EQ(version_skew_message(c.server, "0.18.0"), c.message) << "[" << c.server << "]";
  }
}

TEST(DnsConfig, CleansNamesAndKeepsOnlyIpv4) {
  DnsConfig push;
  push.records = {{" Host.Example.TEST.. ", " 10.0.0.1 "},
                  {"v6.example.test", "fd00::1"},
                  {".", "10.0.0.2"},
                  {"host.example.test", "10.0.0.3"}};
  // Only the first entry survives, with one server and one domain. The second has no IPv4 server
  // left, the third no usable domain.
  push.nameservers = {{{"10.0.0.53", "fd00::53"}, {"Corp.Example.", " "}},
                      {{"fd00::54"}, {"v6only.example"}},
                      {{"10.0.0.55"}, {"."}}};
  std::size_t refused = 0;
  const DnsState settings = clean_dns_config(push, &refused);
  // ".", " " and "." cannot be DNS names; the IPv6 record and the IPv6-only nameserver have
  // usable names and are dropped for their addresses.
  EXPECT_EQ(refused, 3u);
  ASSERT_EQ(settings.records.size(), 1u);
  EXPECT_EQ(settings.records.at("host.example.test").to_string(), "10.0.0.3");
  ASSERT_EQ(settings.nameservers.size(), 1u);
  EXPECT_EQ(settings.nameservers[0].domains, std::vector<std::string>{"corp.example"});
  ASSERT_EQ(settings.nameservers[0].servers.size(), 1u);
  EXPECT_EQ(settings.nameservers[0].servers[0].to_string(), "10.0.0.53");

  // Record order does not matter; nameserver order does.
  DnsConfig reordered = push;
  std::swap(reordered.records[0], reordered.records[3]);
  EXPECT_NE(clean_dns_config(reordered), settings);  // the later record of a name wins
  DnsConfig same = push;
  // Both swapped records are dropped in cleaning, so their order cannot show in the result.
  std::swap(same.records[1], same.records[2]);
  EXPECT_EQ(clean_dns_config(same), settings);
}

// Starts no background run; counts the runs it was asked for.
class CountingHandlers final : public PushHandlers {
 public:
  int health_runs = 0;
  int name_runs = 0;
  // Returning true reports the run as started. The result sender is never used, so an in-flight
  // flag set by the dispatch stays set until the test clears it.
  bool spawn_health_checks(const std::vector<Check>&, ResultSender<HealthRun>) override {
    ++health_runs;
    return true;
  }
  bool spawn_resource_dns(const std::vector<ResourceName>&, ResultSender<NameRun>) override {
    ++name_runs;
    return true;
  }
};

class PushDispatch : public ::testing::Test {
 protected:
  // Each call builds a new context around the same fixture members, so state_ carries over from
  // one push to the next within a test. The coroutine is run to its end before the context goes
  // out of scope. These pushes must finish without an outcome.
  void dispatch(ServerPush push) {
    DispatchContext context{handlers_, applied_, "", private_key_, state_, sender_, {}, {}, log_};
    const auto outcome = tarnwick_test::run_to_end(ioc_, dispatch_push(std::move(push), context));
    EXPECT_FALSE(outcome);
  }

  boost::asio::io_context ioc_;
  CountingHandlers handlers_;
  AppliedPeerKeys applied_;
  crypto::SecretBytes<32> private_key_;
  ControlSessionState state_;
  tarnwick_test::RecordingSender sender_;
  LogSink log_ = [](std::string_view) {};
};

// A resource keeps its reachability history only while the check for it stays the same: the
// first check with its id, before and after, compared by address and port.
TEST_F(PushDispatch, HealthChecksPushKeepsOnlyTheHistoryOfUnchangedChecks) {
  state_.health_checks = {{1, "10.0.0.1", 80},
                          {2, "10.0.0.2", 80},
                          {3, "10.0.0.3", 22},
                          {4, "10.0.0.4", std::nullopt},
                          {6, "10.0.0.6", 443}};
  // Id 5 gets history although it has no check yet, to show that history alone is not enough to be
  // kept.
  for (const std::int64_t id : {1, 2, 3, 4, 5, 6}) {
    state_.health_state[id] = HealthEntry{3, 0, Reachability::reachable};
  }
  dispatch(ResourceHealthChecks{{{1, "10.0.0.1", 80},
                                 {1, "10.9.9.9", 80},  // a later check of the same id
                                 {2, "10.0.0.2", 81},
                                 {3, "10.0.0.33", 22},
                                 {4, "10.0.0.4", std::nullopt},
                                 {5, "10.0.0.5", 80}}});
  std::vector<std::int64_t> kept;
  for (const auto& [id, entry] : state_.health_state) kept.push_back(id);
  // 2: new port; 3: new address; 5: had no check before; 6: has none now.
  EXPECT_EQ(kept, (std::vector<std::int64_t>{1, 4}));
  // The list is stored as pushed, with both checks of id 1; only the history comparison picks the
  // first.
  EXPECT_EQ(state_.health_checks.size(), 6u);
  EXPECT_EQ(handlers_.health_runs, 1);
  EXPECT_TRUE(state_.health_in_flight);

  // A run in flight is not doubled; the list is still replaced.
  dispatch(ResourceHealthChecks{{{1, "10.0.0.1", 80}}});
  EXPECT_EQ(handlers_.health_runs, 1);
  EXPECT_EQ(state_.health_checks.size(), 1u);
  EXPECT_TRUE(state_.health_state.contains(1));
}

TEST_F(PushDispatch, ResourceNamesPushKeepsOnlyTheAddressesOfUnchangedNames) {
  state_.resource_names = {{1, "db.corp"}, {2, "web.corp"}, {3, "old.corp"}};
  // Id 4 has addresses but no name, the counterpart of id 5 in the health test.
  for (const std::int64_t id : {1, 2, 3, 4}) state_.sent_addresses[id] = {"192.0.2.1"};
  dispatch(ResourceNames{{{1, "db.corp"}, {1, "other.corp"}, {2, "www.corp"}, {4, "new.corp"}}});
  std::vector<std::int64_t> kept;
  for (const auto& [id, addresses] : state_.sent_addresses) kept.push_back(id);
  // 2: another name; 3: no longer listed; 4: had no name before.
  EXPECT_EQ(kept, (std::vector<std::int64_t>{1}));
  EXPECT_EQ(state_.resource_names.size(), 4u);
  EXPECT_EQ(handlers_.name_runs, 1);
  EXPECT_TRUE(state_.names_in_flight);

  // CountingHandlers delivers no results, so the flag has to be cleared by hand before the next
  // push can ask for a run.
  state_.names_in_flight = false;  // the run's results came back
  // An empty list forgets the addresses and still asks for a run, which brings the count to 2.
  dispatch(ResourceNames{});
  EXPECT_TRUE(state_.sent_addresses.empty());
  EXPECT_EQ(handlers_.name_runs, 2);
}

}  // namespace
}  // namespace tarnwick_core
