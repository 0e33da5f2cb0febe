// Which proxy a request goes through, as libcurl takes it from the environment, and so which
// names the program looks up for it: the proxy's only, or the server's when none applies.
#include "tls/transfer_names.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include <fmt/format.h>

#include "support/proxy_oracle.hpp"

namespace tarnwick_core::tls {
namespace {

TEST(TransferNames, TheProxyOfAUrlAsLibcurlTakesItFromTheEnvironment) {
  using Env = std::map<std::string, std::string>;
  const struct {
    const char* what;
    const char* url;
    Env env;
    const char* host;  // empty: no proxy
    std::uint16_t port;
    const char* scheme;
  } cases[] = {
      {"none set", "https://a.example/x", {}, "", 0, ""},
      {"https_proxy",
       "https://a.example/x",
       {{"https_proxy", "http://p.corp:3128"}},
       "p.corp",
       3128,
       "http"},
      {"HTTPS_PROXY",
       "https://a.example/x",
       {{"HTTPS_PROXY", "p.corp:8080"}},
       "p.corp",
       8080,
       "http"},
      {"HTTP_PROXY is never taken", "http://a.example/x", {{"HTTP_PROXY", "p.corp:1"}}, "", 0, ""},
      {"http_proxy", "http://a.example/x", {{"http_proxy", "p.corp"}}, "p.corp", 1080, "http"},
      {"the scheme's own first",
       "http://a.example/x",
       {{"http_proxy", "one.corp:1"}, {"all_proxy", "two.corp:2"}},
       "one.corp",
       1,
       "http"},
      {"all_proxy",
       "https://a.example/x",
       {{"all_proxy", "socks5://s.corp"}},
       "s.corp",
       1080,
       "socks5"},
      {"ALL_PROXY",
       "https://a.example/x",
       {{"ALL_PROXY", "https://s.corp"}},
       "s.corp",
       443,
       "https"},
      {"empty value: none", "https://a.example/x", {{"https_proxy", ""}}, "", 0, ""},
      // An empty variable counts as unset, so the next one in the order is read.
      {"empty https_proxy, HTTPS_PROXY set",
       "https://a.example/x",
       {{"https_proxy", ""}, {"HTTPS_PROXY", "up.corp:2"}},
       "up.corp",
       2,
       "http"},
      {"empty all_proxy, ALL_PROXY set",
       "http://a.example/x",
       {{"all_proxy", ""}, {"ALL_PROXY", "up.corp:3"}},
       "up.corp",
       3,
       "http"},
      {"empty http_proxy, HTTP_PROXY set: still never taken",
       "http://a.example/x",
       {{"http_proxy", ""}, {"HTTP_PROXY", "up.corp:4"}},
       "",
       0,
       ""},
      {"empty no_proxy, NO_PROXY set",
       "https://a.example/x",
       {{"https_proxy", "p:1"}, {"no_proxy", ""}, {"NO_PROXY", "a.example"}},
       "",
       0,
       ""},
      {"no port: 1080",
       "https://a.example/x",
       {{"https_proxy", "http://p.corp:"}},
       "p.corp",
       1080,
       "http"},
      {"no_proxy *", "https://a.example/x", {{"https_proxy", "p:1"}, {"no_proxy", "*"}}, "", 0, ""},
      {"no_proxy a domain",
       "https://api.a.example/x",
       {{"https_proxy", "p:1"}, {"no_proxy", "b.example, .a.example"}},
       "",
       0,
       ""},
      {"no_proxy not a part of a label",
       "https://xa.example/x",
       {{"https_proxy", "p:1"}, {"no_proxy", "a.example"}},
       "p",
       1,
       "http"},
      {"NO_PROXY",
       "https://A.Example./x",
       {{"https_proxy", "p:1"}, {"NO_PROXY", "a.example"}},
       "",
       0,
       ""},
      {"no_proxy before NO_PROXY",
       "https://a.example/x",
       {{"https_proxy", "p:1"}, {"no_proxy", "b.example"}, {"NO_PROXY", "a.example"}},
       "p",
       1,
       "http"},
      {"no_proxy a block",
       "http://10.1.2.3:8080/x",
       {{"http_proxy", "p:1"}, {"no_proxy", "10.0.0.0/8"}},
       "",
       0,
       ""},
      {"no_proxy an IPv6 address",
       "http://[2001:db8::1]/x",
       {{"http_proxy", "p:1"}, {"no_proxy", "2001:db8::1"}},
       "",
       0,
       ""},
      {"an IPv6 proxy",
       "http://a.example/x",
       {{"http_proxy", "http://[2001:db8::9]:3128"}},
       "2001:db8::9",
       3128,
       "http"},
      {"not a web address", "ftp://a.example/x", {{"all_proxy", "p:1"}}, "", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const GetEnv getenv = [&c](const char* name) -> const char* {
      const auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    };
    const Result<std::optional<Proxy>> chosen = proxy_for(c.url, getenv);
    ASSERT_TRUE(chosen) << chosen.error();
    const std::optional<Proxy>& proxy = *chosen;
    if (*c.host == '\0') {
      EXPECT_FALSE(proxy) << proxy->url;
      continue;
    }
    ASSERT_TRUE(proxy);
    EXPECT_EQ(proxy->host, c.host);
    EXPECT_EQ(proxy->port, c.port);
    EXPECT_EQ(proxy->scheme, c.scheme);
  }
}

TEST(TransferNames, OnlySocks4AndSocks5NeedTheServersAddressAsCurlReadsThem) {
  for (const auto& [scheme, needs] : std::map<std::string, bool>{{"http", false},
                                                                 {"https", false},
                                                                 {"socks", true},
                                                                 {"socks4", true},
                                                                 {"socks4a", false},
                                                                 {"socks5", true},
                                                                 {"socks5h", false}}) {
    Proxy proxy;
    proxy.scheme = scheme;
    EXPECT_EQ(proxy.needs_server_address(), needs) << scheme;
  }
}

// What texts say of a proxy: the variable that named it, whether its URL carries credentials
// (never what they are), and whether libcurl takes its scheme.
TEST(TransferNames, AProxyIsKnownByItsVariableAndNeverByItsCredentials) {
  const struct {
    const char* url;
    const char* variable;
    const char* value;
    bool credentials;
    bool known;
  } cases[] = {
      {"https://a.example/", "https_proxy", "http://alice:pw@p.corp:3128", true, true},
      {"https://a.example/", "HTTPS_PROXY", "alice@p.corp:3128", true, true},
      {"http://a.example/", "all_proxy", "socks://p.corp", false, true},
      {"http://a.example/", "ALL_PROXY", "SOCKS5H://p.corp", false, true},
      {"http://a.example/", "http_proxy", "ftp://bob:pw@p.corp:21", true, false},
      {"https://a.example/", "all_proxy", "socks6://p.corp", false, false},
      {"https://a.example/", "https_proxy", "http://a%40b:c%3Ad%25@p.corp:1", true, true},
      {"https://a.example/", "https_proxy", "http://a:b:c@p.corp:1", true, true},
      // A host libcurl guesses another scheme for, as it does for a URL without one.
      {"http://a.example/", "http_proxy", "ftp.corp:21", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const GetEnv getenv = [&c](const char* name) -> const char* {
      return std::string_view(name) == c.variable ? c.value : nullptr;
    };
    const Result<std::optional<Proxy>> chosen = proxy_for(c.url, getenv);
    ASSERT_TRUE(chosen && *chosen);
    const std::optional<Proxy>& proxy = *chosen;
    EXPECT_EQ(proxy->variable, c.variable);
    EXPECT_EQ(proxy->has_credentials, c.credentials);
    EXPECT_EQ(proxy->scheme_known(), c.known);
    EXPECT_EQ(proxy->authority().find("pw"), std::string::npos);
  }
}

// A value that does not parse as a proxy URL refuses the request with the variable named and
// what is wrong, never a way around the proxy; the value itself (it may hold a password) is
// never repeated.
TEST(TransferNames, AMalformedProxyUrlIsRefusedByName) {
  const struct {
    const char* variable;
    const char* value;
    const char* fault;
  } cases[] = {
      {"https_proxy", "http://[::1:3129", "its IPv6 address is not one, or not in brackets"},
      {"https_proxy", "http://::1:3129", "its IPv6 address is not in brackets"},
      {"https_proxy", "http://a@b:pw@127.0.0.1:3129", "its port is not a number from 0 to 65535"},
      {"all_proxy", "http://127.0.0.1:31x9", "its port is not a number from 0 to 65535"},
      {"HTTPS_PROXY", "http://127.0.0.1:99999", "its port is not a number from 0 to 65535"},
      {"ALL_PROXY", "http://pw word@127.0.0.1:1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const GetEnv getenv = [&c](const char* name) -> const char* {
      return std::string_view(name) == c.variable ? c.value : nullptr;
    };
    const Result<std::optional<Proxy>> chosen = proxy_for("https://a.example/", getenv);
    ASSERT_FALSE(chosen);
    const std::string prefix = fmt::format("the proxy variable {} cannot be used: ", c.variable);
    EXPECT_TRUE(chosen.error().starts_with(prefix)) << chosen.error();
    if (*c.fault != '\0') {
      EXPECT_EQ(chosen.error(), prefix + c.fault);
    }
    EXPECT_EQ(chosen.error().find("pw"), std::string::npos) << chosen.error();
  }
}

// curl(1) with the same variables is the oracle: each request goes where curl's goes, or both
// refuse it (the program naming the variable); never direct where curl used the proxy.
TEST(TransferNames, ProxyVariablesAreReadAsCurlReadsThem) {
  tarnwick_test::RouteListeners listeners;
  ASSERT_TRUE(listeners.ready());
  for (const tarnwick_test::ProxyCase& c : tarnwick_test::proxy_cases()) {
    SCOPED_TRACE(c.what);
    const tarnwick_test::Route curls = tarnwick_test::curl_route(c, listeners);
    std::string text;
    const tarnwick_test::Route ours = tarnwick_test::program_route(c, listeners, text);
    EXPECT_EQ(tarnwick_test::route_name(ours), tarnwick_test::route_name(curls)) << text;
  }
}

}  // namespace
}  // namespace tarnwick_core::tls
