// Which proxy a request goes through, as libcurl takes it from the environment, and so which
// names the program looks up for it: the proxy's only, or the server's when none applies.
#include "tls/transfer_names.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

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
    const std::optional<Proxy> proxy = proxy_for(c.url, getenv);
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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const GetEnv getenv = [&c](const char* name) -> const char* {
      return std::string_view(name) == c.variable ? c.value : nullptr;
    };
    const std::optional<Proxy> proxy = proxy_for(c.url, getenv);
    ASSERT_TRUE(proxy);
    EXPECT_EQ(proxy->variable, c.variable);
    EXPECT_EQ(proxy->has_credentials, c.credentials);
    EXPECT_EQ(proxy->scheme_known(), c.known);
    EXPECT_EQ(proxy->authority().find("pw"), std::string::npos);
  }
}

}  // namespace
}  // namespace tarnwick_core::tls
