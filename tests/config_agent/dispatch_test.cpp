#include "config_agent/dispatch.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "config_agent/control_loop.hpp"
#include "config_agent/control_status.hpp"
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
  set_control_connected();
  EXPECT_EQ(control_down_since(), 0u);
  EXPECT_FALSE(control_last_error());

  set_control_error(std::nullopt);
  const std::uint64_t first = control_down_since();
  EXPECT_NE(first, 0u);
  EXPECT_FALSE(control_last_error());

  set_control_error("first");
  set_control_error("second");
  EXPECT_EQ(control_down_since(), first);
  EXPECT_EQ(control_last_error(), "second");
  set_control_error(std::nullopt);
  EXPECT_EQ(control_last_error(), "second");

  set_control_connected();
  EXPECT_EQ(control_down_since(), 0u);
  EXPECT_FALSE(control_last_error());
}

TEST(RelayToken, NeedsExactly64HexDigits) {
  const std::string good(64, 'a');
  const auto token = parse_relay_token("00ff" + std::string(56, '0') + "AbCd");
  ASSERT_TRUE(token);
  EXPECT_EQ((*token)[0], 0x00);
  EXPECT_EQ((*token)[1], 0xff);
  EXPECT_EQ((*token)[30], 0xab);
  EXPECT_EQ((*token)[31], 0xcd);
  EXPECT_TRUE(parse_relay_token(good));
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

TEST(VersionSkew, ComparesMajorAndMinorOnly) {
  const std::string newer =
      "coordination server is v{}, this client is v0.18.0 - the server is newer than this "
      "client. Anything one side gained since the other's version simply won't be used; "
      "nothing is blocked";
  const std::string older =
      "coordination server is v{}, this client is v0.18.0 - the server is older than this "
      "client. Anything one side gained since the other's version simply won't be used; "
      "nothing is blocked";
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
    EXPECT_EQ(version_skew_message(c.server, "0.18.0"), c.message) << "[" << c.server << "]";
  }
}

TEST(DnsConfig, CleansNamesAndKeepsOnlyIpv4) {
  DnsConfig push;
  push.records = {{" Host.Example.TEST.. ", " 10.0.0.1 "},
                  {"v6.example.test", "fd00::1"},
                  {".", "10.0.0.2"},
                  {"host.example.test", "10.0.0.3"}};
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
  std::swap(same.records[1], same.records[2]);
  EXPECT_EQ(clean_dns_config(same), settings);
}

}  // namespace
}  // namespace tarnwick_core
