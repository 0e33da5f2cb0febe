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

TEST(TransferNames, OnlySocks4AndSocks5NeedTheServersAddress) {
  for (const auto& [scheme, needs] : std::map<std::string, bool>{{"http", false},
                                                                 {"https", false},
                                                                 {"socks4", true},
                                                                 {"socks4a", false},
                                                                 {"socks5", true},
                                                                 {"socks5h", false}}) {
    Proxy proxy;
    proxy.scheme = scheme;
    EXPECT_EQ(proxy.needs_server_address(), needs) << scheme;
  }
}

}  // namespace
}  // namespace tarnwick_core::tls
