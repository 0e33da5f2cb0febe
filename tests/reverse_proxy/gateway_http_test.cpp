// The HTTP listener end to end: curl as the deployment's gateway, an aiohttp resource.
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>

#include "reverse_proxy/door.hpp"
#include "reverse_proxy/gateway_fixture.hpp"
#include "reverse_proxy/phc.hpp"
#include "reverse_proxy/test_keys.hpp"
#include "support/peak_memory.hpp"
#include "support/silent_listener.hpp"

namespace tarnwick_test {
namespace {

using tarnwick_core::HostedService;
using tarnwick_core::HostedServices;
using tarnwick_core::ServiceIpRule;
namespace json = boost::json;

constexpr const char* kSecret = "s3cret-of-the-gateway";

struct Reply {
  int status = 0;
  std::string head;
  std::string body;

  // The first header of that name, or none.
  std::optional<std::string> header(std::string_view name) const {
    std::size_t at = 0;
    while (at < head.size()) {
      const std::size_t end = head.find("\r\n", at);
      const std::string line = head.substr(at, end - at);
      const std::size_t colon = line.find(':');
      if (colon != std::string::npos && colon == name.size() &&
          strncasecmp(line.c_str(), std::string(name).c_str(), name.size()) == 0) {
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        return value;
      }
      if (end == std::string::npos) break;
      at = end + 2;
    }
    return std::nullopt;
  }
  // What the resource saw, when it echoed the request.
  json::value echo() const { return json::parse(body); }
  std::vector<std::pair<std::string, std::string>> upstream_headers() const {
    std::vector<std::pair<std::string, std::string>> out;
    const json::value seen = echo();
    for (const auto& h : seen.at("headers").as_array()) {
      out.emplace_back(json::value_to<std::string>(h.at(0)), json::value_to<std::string>(h.at(1)));
    }
    return out;
  }
  std::optional<std::string> upstream_header(std::string_view name) const {
    for (const auto& [n, v] : upstream_headers()) {
      if (strcasecmp(n.c_str(), std::string(name).c_str()) == 0) return v;
    }
    return std::nullopt;
  }
};

class GatewayHttp : public ::testing::Test {
 protected:
  void SetUp() override {
    upstream_port_ = free_port();
    upstream_ =
        std::make_unique<Child>(std::vector<std::string>{"/usr/bin/python3", TARNWICK_HTTP_UPSTREAM,
                                                         "--port", std::to_string(upstream_port_)},
                                dir_ / "upstream.log");
    ASSERT_TRUE(eventually([&] { return tcp_listening(upstream_port_); }));
    http_port_ = free_port();
  }

  HostedService service(std::string slug, std::uint16_t target_port = 0) const {
    HostedService s;
    s.id = static_cast<std::int64_t>(std::hash<std::string>()(slug) % 100000);
    s.name = slug;
    s.slug = std::move(slug);
    s.mode = "http";
    s.resource_address = "127.0.0.1/32";
    s.target_port = target_port != 0 ? target_port : upstream_port_;
    return s;
  }

  HostedServices push(std::vector<HostedService> services) const {
    HostedServices p;
    p.services = std::move(services);
    p.gateway_secret = kSecret;
    p.http_port = http_port_;
    p.l4_port = free_port();
    p.listen_address = "127.0.0.1";
    return p;
  }

  void serve(HostedServices p) {
    gateway_.apply(p);
    ASSERT_TRUE(eventually([&] { return tcp_listening(http_port_); }));
  }

  // curl through the listener for `host` with the gateway header, plus `args`.
  Reply curl(const std::string& host, const std::string& path, const std::string& args = {},
             bool with_secret = true) const {
    const std::string secret =
        with_secret ? fmt::format("-H 'x-tarnwick-gateway: {}'", kSecret) : "";
    const std::string out = capture(fmt::format(
        "curl -sS -i --max-time 20 --resolve '{0}:{1}:127.0.0.1' {2} {3} 'http://{0}:{1}{4}'", host,
        http_port_, secret, args, path));
    Reply reply;
    // Skip interim answers.
    std::string rest = out;
    for (;;) {
      const std::size_t split = rest.find("\r\n\r\n");
      reply.head = rest.substr(0, split);
      reply.body = split == std::string::npos ? "" : rest.substr(split + 4);
      if (!reply.head.starts_with("HTTP/1.1 100")) break;
      rest = reply.body;
    }
    if (reply.head.size() > 12) reply.status = std::atoi(reply.head.substr(9, 3).c_str());
    return reply;
  }

  TempDir dir_;
  std::uint16_t upstream_port_ = 0;
  std::uint16_t http_port_ = 0;
  std::unique_ptr<Child> upstream_;
  GatewayRun gateway_;
};

TEST_F(GatewayHttp, RoutesByFirstLabelOfHost) {
  serve(push({service("app"), service("db")}));
  struct Case {
    std::string host;
    std::string args;
    bool secret;
    int status;
    std::string body;  // empty: relayed (the resource's JSON)
  };
  const Case cases[] = {
      {"app.example.net", "", true, 200, ""},
      {"db", "", true, 200, ""},
      {"App.example.net", "", true, 200, ""},
      {"DB.EXAMPLE.NET", "", true, 200, ""},
      {"other.example.net", "", true, 404, "no such service"},
      {"app.example.net", "", false, 403, "forbidden"},
      {"app.example.net", "-H 'x-tarnwick-gateway: s3cret-of-the-gatewaY'", false, 403,
       "forbidden"},
      {"app.example.net", "-H 'x-tarnwick-gateway: s3cret-of-the-gateway2'", false, 403,
       "forbidden"},
      {"app.example.net", "-H 'x-tarnwick-gateway: s3cret-of-the-gatewa'", false, 403, "forbidden"},
      {"app.example.net", "-H 'Host:'", true, 400, "missing Host header"},
      {"app.example.net", "-H 'Host: \xC3\xA4pp.example.net'", true, 400, "invalid host name"},
  };
  for (const auto& c : cases) {
    const Reply reply = curl(c.host, "/x?y=1", c.args, c.secret);
    EXPECT_EQ(reply.status, c.status) << c.host << " " << c.args << "\n" << reply.head;
    if (c.body.empty()) {
      EXPECT_EQ(json::value_to<std::string>(reply.echo().at("path_qs")), "/x?y=1");
    } else {
      EXPECT_EQ(reply.body, c.body);
    }
  }
}

TEST_F(GatewayHttp, EmptySecretRefusesEverything) {
  auto p = push({service("app")});
  p.gateway_secret = "";
  serve(p);
  EXPECT_EQ(curl("app", "/", "-H 'x-tarnwick-gateway;'", false).status, 403);
  EXPECT_EQ(curl("app", "/", "", false).status, 403);
}

// A push applies to the next request, also on a connection that stays open; so does the end
// of the gateway, whose connections already accepted run on.
TEST_F(GatewayHttp, PushAppliesToTheNextRequest) {
  serve(push({service("app")}));
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::socket kept(ioc);
  kept.connect({boost::asio::ip::make_address("127.0.0.1"), http_port_});
  // One request on the open connection; the status of its answer.
  const auto ask = [&](std::string_view host, std::string_view secret) {
    boost::asio::write(
        kept, boost::asio::buffer(fmt::format(
                  "GET /x HTTP/1.1\r\nHost: {}\r\nx-tarnwick-gateway: {}\r\n\r\n", host, secret)));
    std::string got;
    char chunk[4096];
    for (;;) {
      got.append(chunk, kept.read_some(boost::asio::buffer(chunk)));
      const std::size_t end = got.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      const std::size_t length = got.find("Content-Length: ");
      if (length != std::string::npos &&
          got.size() >= end + 4 + std::stoul(got.substr(length + 16))) {
        return std::atoi(got.substr(9, 3).c_str());
      }
    }
  };
  EXPECT_EQ(ask("app.example.net", kSecret), 200);
  auto next = push({service("db")});
  next.gateway_secret = "a-new-secret";
  gateway_.apply(next);
  EXPECT_EQ(ask("app.example.net", kSecret), 403);
  EXPECT_EQ(ask("app.example.net", "a-new-secret"), 404);
  EXPECT_EQ(ask("db.example.net", "a-new-secret"), 200);
  gateway_.stop();
  EXPECT_EQ(ask("db.example.net", "a-new-secret"), 403);
}

TEST_F(GatewayHttp, RelaysRequestAndAnswer) {
  serve(push({service("app")}));
  const Reply post = curl(
      "app", "/submit?q=a%20b",
      "-H 'Host: app.example.net:8443' -X PATCH --data-binary 'payload=1' -H 'x-tarnwick-user: "
      "mallory' "
      "-H 'x-tarnwick-groups: admins' -H 'X-Custom: one' -H 'X-Custom: two' "
      "-H 'Cookie: a=1; __Host-tarnwick_door=zzz; b=2' -H 'Authorization: Basic Zm9vOmJhcg=='");
  ASSERT_EQ(post.status, 200) << post.head;
  const auto echo = post.echo();
  EXPECT_EQ(json::value_to<std::string>(echo.at("method")), "PATCH");
  EXPECT_EQ(json::value_to<std::string>(echo.at("path_qs")), "/submit?q=a%20b");
  EXPECT_EQ(json::value_to<std::string>(echo.at("body")), "payload=1");
  EXPECT_FALSE(post.upstream_header("x-tarnwick-gateway"));
  EXPECT_FALSE(post.upstream_header("x-tarnwick-user"));
  EXPECT_FALSE(post.upstream_header("x-tarnwick-groups"));
  EXPECT_EQ(post.upstream_header("host"), fmt::format("127.0.0.1:{}", upstream_port_));
  EXPECT_EQ(post.upstream_header("cookie"), "a=1; b=2");
  // No password on the service: the visitor's own Basic credentials pass.
  EXPECT_EQ(post.upstream_header("authorization"), "Basic Zm9vOmJhcg==");
  int customs = 0;
  for (const auto& [n, v] : post.upstream_headers()) customs += n == "X-Custom";
  EXPECT_EQ(customs, 2);

  // The resource's redirect comes back unchanged.
  const Reply redirect = curl("app", "/redirect");
  EXPECT_EQ(redirect.status, 302);
  EXPECT_EQ(redirect.header("Location"), "/elsewhere");
  EXPECT_EQ(redirect.header("X-Upstream"), "yes");

  // A chunked answer goes out whole with its own length.
  const Reply chunked = curl("app", "/chunked");
  EXPECT_EQ(chunked.status, 200);
  EXPECT_EQ(chunked.body, "one,two,three");
  EXPECT_EQ(chunked.header("Content-Length"), "13");
  EXPECT_FALSE(chunked.header("Transfer-Encoding"));

  // HEAD keeps the resource's length and sends no body.
  const Reply head = curl("app", "/bench", "-I");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Length"), "24");
  EXPECT_EQ(head.body, "");

  // Requests of one connection one after the other: curl reuses the connection.
  const std::string both =
      capture(fmt::format("curl -sS -v --resolve 'app:{0}:127.0.0.1' -H 'x-tarnwick-gateway: {1}' "
                          "http://app:{0}/one http://app:{0}/two 2>&1",
                          http_port_, kSecret));
  EXPECT_NE(both.find("Re-using existing connection"), std::string::npos) << both;
  EXPECT_NE(both.find("\"/two\""), std::string::npos);

  // A large body both ways.
  const std::string big(3 * 1024 * 1024, 'x');
  {
    FILE* f = std::fopen((dir_ / "big").c_str(), "w");
    std::fwrite(big.data(), 1, big.size(), f);
    std::fclose(f);
  }
  const Reply large =
      curl("app", "/big", fmt::format("--data-binary @{}", (dir_ / "big").string()));
  ASSERT_EQ(large.status, 200);
  EXPECT_EQ(json::value_to<std::string>(large.echo().at("body")).size(), big.size());
}

TEST_F(GatewayHttp, AddressRulesOnForwardedFor) {
  auto app = service("app");
  app.ip_rules = {{"allow", "10.0.0.0/8"}, {"deny", "10.1.0.0/16"}};
  auto open = service("open");
  open.ip_rules = {{"deny", "198.51.100.9/32"}};
  serve(push({app, open}));
  struct Case {
    std::string host;
    std::string forwarded;  // empty: no header
    int status;
  };
  const Case cases[] = {
      {"app", "10.2.3.4", 200},
      {"app", "10.1.2.3", 403},
      {"app", "192.0.2.1", 403},
      {"app", "203.0.113.7, 10.2.3.4", 200},  // the last item counts
      {"app", "10.2.3.4, 203.0.113.7", 403},
      {"app", "10.2.3.4,", 403},  // nothing after the comma: the TCP peer, 127.0.0.1
      {"app", "not-an-address", 403},
      {"app", "", 403},
      {"open", "", 200},
      {"open", "203.0.113.7, 198.51.100.9", 403},
      {"open", " 198.51.100.8 ", 200},
      {"open", "2001:db8::1", 403},  // the list is not empty
  };
  for (const auto& c : cases) {
    const std::string header =
        c.forwarded.empty() ? "" : fmt::format("-H 'X-Forwarded-For: {}'", c.forwarded);
    const Reply reply = curl(c.host, "/", header);
    EXPECT_EQ(reply.status, c.status) << c.host << " [" << c.forwarded << "]";
    if (c.status == 403) {
      EXPECT_EQ(reply.body, "forbidden");
    }
  }
}

TEST_F(GatewayHttp, BasicWithAndWithoutDoor) {
  const DoorKey door_key;
  const std::string hash = argon2_phc("open sesame");
  auto locked = service("locked");
  locked.password_hash = hash;
  auto both = service("both");
  both.password_hash = hash;
  both.auth_mode = "signin";
  auto broken = service("broken");
  broken.password_hash = "not a phc string";
  auto p = push({locked, both, broken});
  p.door = tarnwick_core::DoorConfig{"https://door.example.net/in", door_key.public_b64url(), {}};
  serve(p);
  const auto now = tarnwick_core::reverse_proxy::unix_now_secs();
  const std::string cookie =
      fmt::format("-H 'Cookie: __Host-tarnwick_door={}'",
                  door_key.token(fmt::format(
                      R"({{"sub":"ann","groups":["ops"],"aud":"both","exp":{}}})", now + 60)));
  struct Case {
    std::string host;
    std::string args;
    int status;
  };
  const Case cases[] = {
      {"locked", "", 401},
      {"locked", "-u 'anyone:open sesame'", 200},
      {"locked", "-u ':open sesame'", 200},
      {"locked", "-u 'anyone:wrong'", 401},
      {"locked", "-H 'Authorization: basic YTpvcGVuIHNlc2FtZQ=='", 401},  // lower-case scheme
      {"locked", "-H 'Authorization: Basic YW55b25lOm9wZW4gc2VzYW1l'", 200},
      {"both", "-u 'anyone:open sesame'", 302},  // no door cookie
      {"both", cookie, 401},                     // no password
      {"both", cookie + " -u 'x:open sesame'", 200},
      {"broken", "-u 'x:not a phc string'", 401},
  };
  for (const auto& c : cases) {
    const Reply reply = curl(c.host, "/", c.args);
    EXPECT_EQ(reply.status, c.status) << c.host << " " << c.args;
    if (c.status == 401) {
      EXPECT_EQ(reply.body, "authentication required");
      EXPECT_EQ(reply.header("WWW-Authenticate"), "Basic realm=\"Tarnwick\"");
    }
  }
  // With a password on the service the Basic header stays here; another scheme passes.
  const Reply passed = curl("locked", "/", "-u 'x:open sesame'");
  EXPECT_FALSE(passed.upstream_header("authorization"));
  const Reply signed_in =
      curl("both", "/", cookie + " -u 'x:open sesame' -H 'x-tarnwick-user: eve'");
  ASSERT_EQ(signed_in.status, 200);
  EXPECT_EQ(signed_in.upstream_header("x-tarnwick-user"), "ann");
  EXPECT_EQ(signed_in.upstream_header("x-tarnwick-groups"), "ops");
  EXPECT_FALSE(signed_in.upstream_header("authorization"));
  EXPECT_FALSE(signed_in.upstream_header("cookie"));
}

TEST_F(GatewayHttp, DoorTokensAndReservedPaths) {
  const DoorKey door_key;
  const DoorKey other_key;
  auto guarded = service("app");
  guarded.auth_mode = "signin";
  auto plain = service("plain");
  auto p = push({guarded, plain});
  p.door = tarnwick_core::DoorConfig{"https://door.example.net/in", door_key.public_b64(),
                                     "https://door.example.net/out"};
  serve(p);
  const auto now = tarnwick_core::reverse_proxy::unix_now_secs();
  const auto token = [&](const DoorKey& key, std::string_view aud, std::int64_t exp) {
    return key.token(
        fmt::format(R"({{"sub":"ann","groups":["ops","dev"],"aud":"{}","exp":{}}})", aud, exp));
  };
  const std::string valid = token(door_key, "app", now + 60);
  const std::string expired = token(door_key, "app", now - 1);
  const std::string other_aud = token(door_key, "plain", now + 60);
  const std::string forged = token(other_key, "app", now + 60);
  const std::string to_door_prefix =
      "https://door.example.net/in?service=app&origin=https%3A%2F%2Fapp.example.net%3A" +
      std::to_string(http_port_) + "&path=";
  struct Case {
    std::string name;
    std::string cookie;
    int status;
    std::string foreign = "x=1";    // the cookies the resource gets; "x=1": none
    std::string second_field = "";  // a second Cookie field, as HTTP/2 intermediaries send
  };
  const Case cases[] = {
      {"valid", "__Host-tarnwick_door=" + valid, 200},
      // Sites set cookies of UTF-8 text, and browsers send every cookie in one field.
      // (The resource's double reads each byte of a field as a character of its own.)
      {"beside UTF-8, after it", "n=Zo\xC3\xAB; __Host-tarnwick_door=" + valid, 200,
       "n=Zo\xC3\x83\xC2\xAB"},
      {"beside UTF-8, before it", "__Host-tarnwick_door=" + valid + "; n=Zo\xC3\xAB", 200,
       "n=Zo\xC3\x83\xC2\xAB"},
      {"expired", "__Host-tarnwick_door=" + expired, 302},
      {"other audience", "__Host-tarnwick_door=" + other_aud, 302},
      {"bad signature", "__Host-tarnwick_door=" + forged, 302},
      {"two cookies, first bad",
       "__Host-tarnwick_door=" + expired + "; __Host-tarnwick_door=" + valid, 302},
      {"two cookies, first good",
       "x=1; __Host-tarnwick_door=" + valid + "; __Host-tarnwick_door=" + expired, 200},
      {"no cookie", "", 302},
      {"in the second field", "x=1", 200, "x=1", "__Host-tarnwick_door=" + valid},
      // The fields read as one, joined with "; ": the first door cookie of them all counts.
      {"second field after a bad one", "__Host-tarnwick_door=" + expired, 302, "",
       "__Host-tarnwick_door=" + valid},
      {"second field before a bad one", "x=1", 200, "x=1",
       "__Host-tarnwick_door=" + valid + "; __Host-tarnwick_door=" + expired},
  };
  for (const auto& c : cases) {
    std::string args = c.cookie.empty() ? "" : fmt::format("-H 'Cookie: {}'", c.cookie);
    if (!c.second_field.empty()) args += fmt::format(" -H 'Cookie: {}'", c.second_field);
    const Reply reply = curl("app.example.net", "/a?b=c", args);
    EXPECT_EQ(reply.status, c.status) << c.name;
    if (c.status == 302) {
      EXPECT_EQ(reply.header("Location"), to_door_prefix + "%2Fa%3Fb%3Dc") << c.name;
      EXPECT_EQ(reply.header("Cache-Control"), "no-store");
    } else {
      EXPECT_EQ(reply.upstream_header("x-tarnwick-groups"), "ops,dev");
      EXPECT_EQ(reply.upstream_header("cookie").value_or("x=1"), c.foreign) << c.name;
    }
  }
  // The host name in any case: the token is for the service's slug, and so is the door's way.
  EXPECT_EQ(curl("APP.example.net", "/", "-H 'Cookie: __Host-tarnwick_door=" + valid + "'").status,
            200);
  EXPECT_NE(curl("App.example.net", "/").header("Location").value_or("").find("?service=app&"),
            std::string::npos);

  const Reply callback =
      curl("app.example.net", "/__tarnwick/callback?t=" + valid + "&r=%2Fdocs%3Fx%3D1");
  EXPECT_EQ(callback.status, 303);
  EXPECT_EQ(callback.header("Location"), "/docs?x=1");
  EXPECT_EQ(callback.header("Set-Cookie"),
            "__Host-tarnwick_door=" + valid + "; Path=/; Secure; HttpOnly; SameSite=Lax");
  EXPECT_EQ(callback.header("Referrer-Policy"), "no-referrer");
  const Reply bad_callback =
      curl("app.example.net", "/__tarnwick/callback?t=" + expired + "&r=//evil");
  EXPECT_EQ(bad_callback.status, 302);
  EXPECT_EQ(bad_callback.header("Location"), to_door_prefix + "%2F");
  const Reply sign_out = curl("app.example.net", "/__tarnwick/sign-out");
  EXPECT_EQ(sign_out.status, 302);
  EXPECT_EQ(sign_out.header("Location"),
            "https://door.example.net/out?service=app&origin=https%3A%2F%2Fapp.example.net%3A" +
                std::to_string(http_port_) + "&path=%2F");
  EXPECT_EQ(sign_out.header("Set-Cookie"),
            "__Host-tarnwick_door=; Path=/; Secure; HttpOnly; SameSite=Lax; Max-Age=0");
  // The reserved paths belong to the resource of a service without sign-in.
  const Reply relayed = curl("plain", "/__tarnwick/callback?t=x");
  EXPECT_EQ(relayed.status, 200);
  EXPECT_EQ(json::value_to<std::string>(relayed.echo().at("path_qs")), "/__tarnwick/callback?t=x");

  // A push without a door: sign-in services answer 503 and say why in the log.
  p.door.reset();
  gateway_.apply(p);
  const Reply no_door =
      curl("app", "/", fmt::format("-H 'Cookie: __Host-tarnwick_door={}'", valid));
  EXPECT_EQ(no_door.status, 503);
  EXPECT_EQ(no_door.body, "sign-in is not available for this service");
  EXPECT_TRUE(gateway_.log.has(
      "[tarnwick] reverse proxy: 'app' asks for a sign-in but this deployment has no door"));
}

TEST_F(GatewayHttp, UnreachableResource) {
  const std::uint16_t closed = free_port();
  serve(push({service("gone", closed)}));
  for (int i = 0; i < 3; ++i) {
    const Reply reply = curl("gone", "/");
    EXPECT_EQ(reply.status, 502);
    EXPECT_EQ(reply.body, "upstream unreachable");
  }
  // Every visitor gets the answer; the log gets the line once a minute.
  EXPECT_EQ(gateway_.log.count(fmt::format(
                "[tarnwick] reverse proxy: failed to reach resource 127.0.0.1/32:{}: Connection "
                "refused",
                closed)),
            1)
      << gateway_.log.all();
}

// The listener's time limits, with a gateway of its own whose limits are short: a whole
// request head must come in time, a body may take longer while it keeps coming, and a silent
// resource gets its 502.
TEST_F(GatewayHttp, TimeLimits) {
  using std::chrono::milliseconds;
  GatewayRun fast(milliseconds(400), milliseconds(700), milliseconds(700));
  SilentListener silent(SilentListener::Mode::accepts);
  fast.apply(push({service("app"), service("mute", silent.port())}));
  ASSERT_TRUE(eventually([&] { return tcp_listening(http_port_); }));
  const boost::asio::ip::tcp::endpoint listener(boost::asio::ip::make_address("127.0.0.1"),
                                                http_port_);
  boost::asio::io_context ioc;
  // Reads until the gateway closes; what it sent, or "open" when it is still open at `limit`.
  const auto read_to_close = [&](boost::asio::ip::tcp::socket& s, milliseconds limit) {
    const timeval tv{static_cast<time_t>(limit.count() / 1000),
                     static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string got;
    char chunk[4096];
    for (;;) {
      const ssize_t n = ::recv(s.native_handle(), chunk, sizeof chunk, 0);
      if (n == 0) return got;
      if (n < 0) return errno == EAGAIN ? std::string("open") : got;
      got.append(chunk, static_cast<std::size_t>(n));
    }
  };

  // Nothing at all: closed after the idle limit, and no failure logged.
  boost::asio::ip::tcp::socket idle(ioc);
  idle.connect(listener);
  EXPECT_EQ(read_to_close(idle, milliseconds(5000)), "");
  // Half a head that never ends: closed, and logged as a connection error.
  boost::asio::ip::tcp::socket half(ioc);
  half.connect(listener);
  boost::asio::write(half, boost::asio::buffer(std::string_view("GET / HTTP/1.1\r\nHost: app")));
  EXPECT_EQ(read_to_close(half, milliseconds(5000)), "");
  EXPECT_TRUE(eventually([&] {
    return fast.log.has(
        "[tarnwick] reverse proxy: connection error: The socket was closed due to a timeout");
  })) << fast.log.all();
  EXPECT_FALSE(fast.log.has_prefix("[tarnwick] reverse proxy: failed to read request body"));

  // A body that trickles in for longer than the limit, each piece well within it: relayed.
  boost::asio::ip::tcp::socket slow(ioc);
  slow.connect(listener);
  boost::asio::write(
      slow, boost::asio::buffer(fmt::format("POST /upload HTTP/1.1\r\nHost: app.example.net\r\n"
                                            "x-tarnwick-gateway: {}\r\nContent-Length: 4\r\n\r\n",
                                            kSecret)));
  for (const char piece : std::string_view("abcd")) {
    std::this_thread::sleep_for(milliseconds(300));
    boost::asio::write(slow, boost::asio::buffer(&piece, 1));
  }
  const std::string answer = read_to_close(slow, milliseconds(5000));
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  EXPECT_NE(answer.find("\"body\": \"abcd\""), std::string::npos) << answer;

  // A resource that accepts and never answers.
  const auto started = std::chrono::steady_clock::now();
  const std::string out = capture(fmt::format(
      "curl -sS -i --max-time 20 --resolve 'mute:{0}:127.0.0.1' -H 'x-tarnwick-gateway: {1}' "
      "'http://mute:{0}/'",
      http_port_, kSecret));
  EXPECT_TRUE(out.starts_with("HTTP/1.1 502")) << out;
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_TRUE(fast.log.has(fmt::format(
      "[tarnwick] reverse proxy: failed to reach resource 127.0.0.1/32:{}: The socket was closed "
      "due to a timeout",
      silent.port())))
      << fast.log.all();
}

// Everything the gateway sends on one connection until it closes it (or 10 s pass), for
// `bytes` sent at once.
std::string exchange_raw(std::uint16_t port, std::string_view bytes) {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::socket s(ioc);
  s.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  boost::asio::write(s, boost::asio::buffer(bytes));
  const timeval tv{10, 0};
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string got;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::recv(s.native_handle(), chunk, sizeof chunk, 0);
    if (n <= 0) return n < 0 && errno == EAGAIN ? got + "<open>" : got;
    got.append(chunk, static_cast<std::size_t>(n));
  }
}

// Framing as RFC 9112 has it: a head whose body's end is open to more than one reading gets
// 400 and the connection ends, so nothing of it can be read as a second request. Only a
// well-formed chunked or Content-Length body is relayed.
TEST_F(GatewayHttp, FramingThatIsNotExactIsRefused) {
  serve(push({service("app")}));
  const std::string start = fmt::format(
      "POST /f HTTP/1.1\r\nHost: app.example.net\r\nx-tarnwick-gateway: {}\r\n", kSecret);
  // The body that follows each head, also read as a request when the framing is misread.
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: app\r\n\r\n";
  const std::string chunked_body = fmt::format("4\r\nabcd\r\n0\r\n\r\n{}", smuggled);
  const std::string closing = start + "Connection: close\r\n";
  const struct {
    const char* what;
    std::string request;
    int status;  // 0: closed without an answer
  } rows[] = {
      {"chunked", closing + "Transfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n0\r\n\r\n", 200},
      {"chunked, any case", closing + "Transfer-Encoding:  Chunked \r\n\r\n4\r\nabcd\r\n0\r\n\r\n",
       200},
      {"length", closing + "Content-Length: 4\r\n\r\nabcd", 200},
      {"chunked, identity", start + "Transfer-Encoding: chunked, identity\r\n\r\n" + chunked_body,
       400},
      {"xchunked", start + "Transfer-Encoding: xchunked\r\n\r\n" + chunked_body, 400},
      {"identity", start + "Transfer-Encoding: identity\r\n\r\n" + chunked_body, 400},
      {"gzip, chunked", start + "Transfer-Encoding: gzip, chunked\r\n\r\n" + chunked_body, 400},
      {"two encodings",
       start + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked_body,
       400},
      {"encoding and length",
       start + "Content-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked_body, 400},
      {"length and encoding",
       start + "Transfer-Encoding: chunked\r\nContent-Length: 4\r\n\r\n" + chunked_body, 400},
      {"encoding in 1.0",
       fmt::format("POST /f HTTP/1.0\r\nHost: app\r\nx-tarnwick-gateway: {}\r\n"
                   "Transfer-Encoding: chunked\r\n\r\n",
                   kSecret) +
           chunked_body,
       400},
      {"two equal lengths", start + "Content-Length: 4\r\nContent-Length: 4\r\n\r\nabcd", 400},
      {"two lengths", start + "Content-Length: 4\r\nContent-Length: 5\r\n\r\nabcd", 400},
      {"length list", start + "Content-Length: 4, 4\r\n\r\nabcd", 400},
      {"+4", start + "Content-Length: +4\r\n\r\nabcd", 400},
      {"-1", start + "Content-Length: -1\r\n\r\nabcd", 400},
      {"empty length", start + "Content-Length: \r\n\r\nabcd", 400},
      {"two hosts", start + "Host: other.example.net\r\nContent-Length: 0\r\n\r\n", 400},
      {"bare LF", fmt::format("GET / HTTP/1.1\nHost: app\nx-tarnwick-gateway: {}\n\n", kSecret),
       400},
      {"100 KB header", start + "X-Big: " + std::string(100 * 1024, 'a') + "\r\n\r\n", 431},
      {"bad method", "G\x01T / HTTP/1.1\r\n\r\n", 400},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string got = exchange_raw(http_port_, row.request);
    if (row.status == 200) {
      EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << got;
      EXPECT_NE(got.find("\"body\": \"abcd\""), std::string::npos) << got;
      continue;
    }
    EXPECT_TRUE(got.starts_with(fmt::format("HTTP/1.1 {}", row.status))) << got;
    EXPECT_NE(got.find("Connection: close"), std::string::npos) << got;
    EXPECT_EQ(got.find("/smuggled"), std::string::npos) << got;
    EXPECT_EQ(got.find("<open>"), std::string::npos) << got;
  }
}

// A head, its request line to the empty line, of up to 8 KiB is served; one byte more gets
// 431, whether it comes at once or in parts, and however it is split between a long target
// and long fields (the HTTP library counts the two apart).
TEST_F(GatewayHttp, HeadLimitIsTheWholeHead) {
  serve(push({service("app")}));
  const auto head_of = [](std::size_t size, std::size_t in_target) {
    const std::string fields = fmt::format(
        "\r\nHost: app.example.net\r\nx-tarnwick-gateway: {}\r\nConnection: close\r\nX-Pad: ",
        kSecret);
    std::string head = "GET /x?" + std::string(in_target, 't') + " HTTP/1.1" + fields;
    head += std::string(size - head.size() - 4, 'f') + "\r\n\r\n";
    return head;
  };
  const struct {
    const char* what;
    std::size_t size;
    std::size_t in_target;
    int status;
  } rows[] = {
      {"at the limit, in the fields", 8192, 0, 200},
      {"one byte past, in the fields", 8193, 0, 431},
      {"at the limit, half in the target", 8192, 4000, 200},
      {"one byte past, half in the target", 8193, 4000, 431},
      {"one byte past, most in the target", 8193, 8000, 431},
  };
  for (const auto& row : rows) {
    const std::string head = head_of(row.size, row.in_target);
    ASSERT_EQ(head.size(), row.size);
    for (const std::size_t first_part : {head.size(), std::size_t{100}, std::size_t{5000}}) {
      SCOPED_TRACE(fmt::format("{}, first part {} bytes", row.what, first_part));
      boost::asio::io_context ioc;
      boost::asio::ip::tcp::socket s(ioc);
      s.connect({boost::asio::ip::make_address("127.0.0.1"), http_port_});
      s.set_option(boost::asio::ip::tcp::no_delay(true));
      boost::asio::write(s, boost::asio::buffer(head.data(), first_part));
      if (first_part < head.size()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        boost::system::error_code ignored;  // a refusal of the first part may close already
        boost::asio::write(s, boost::asio::buffer(head.substr(first_part)), ignored);
      }
      std::string got;
      boost::system::error_code ec;
      char chunk[4096];
      while (!ec) got.append(chunk, s.read_some(boost::asio::buffer(chunk), ec));
      EXPECT_TRUE(got.starts_with(fmt::format("HTTP/1.1 {}", row.status))) << got.substr(0, 200);
      if (row.status == 431) {
        EXPECT_TRUE(got.ends_with("request header fields too large")) << got;
      }
    }
  }
}

// Host is a host name as RFC 9112 reads it: a registered name or IPv4 address, or an IP
// literal in brackets, and a port. Anything else is refused before it is routed, and never
// reaches a sign-in redirect, whose origin it would make another site's.
TEST_F(GatewayHttp, HostMustBeAHostName) {
  const DoorKey door_key;
  auto door = service("door");
  door.auth_mode = "signin";
  auto p = push({service("open"), door});
  p.door =
      tarnwick_core::DoorConfig{"https://door.example.net/in", door_key.public_b64(), std::nullopt};
  serve(p);
  const struct {
    std::string host;
    int status;  // 400: "invalid host name"
  } rows[] = {
      {"open.ex", 200},
      {"OPEN.EX", 200},
      {"open.ex.", 200},
      {"open", 200},
      {"open.ex:8080", 200},
      {"open.ex:", 200},
      {"open-1_x~.ex", 404},
      {"127.0.0.1:80", 404},
      {"[::1]:8080", 404},
      {"[::ffff:127.0.0.1]", 404},
      {"[v1.x:y]", 404},
      {"door.ex", 302},
      {"open.ex/x", 400},
      {"open.ex :80", 400},
      {"open..ex", 400},
      {"open.ex..", 400},
      {".open.ex", 400},
      {".", 400},
      {"", 400},
      {"open.ex@x", 400},
      {"open.ex#x", 400},
      {"open.ex?x", 400},
      {"open.ex\\x", 400},
      {"open.ex%2Fx", 400},
      {"open.ex:80:80", 400},
      {"open.ex:8o", 400},
      {"[::1", 400},
      {"[::1]x", 400},
      {"[::1]:80]", 400},
      {"[fe80::1%25eth0]", 400},
      {"[127.0.0.1]", 400},
      {"[open.ex]", 400},
      {"door.ex@evil.example", 400},
      {"door.ex:443@evil.example", 400},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE("Host: " + row.host);
    const std::string got = exchange_raw(
        http_port_, fmt::format("GET /x HTTP/1.1\r\nHost: {}\r\nx-tarnwick-gateway: {}\r\n"
                                "Connection: close\r\n\r\n",
                                row.host, kSecret));
    EXPECT_TRUE(got.starts_with(fmt::format("HTTP/1.1 {}", row.status))) << got;
    if (row.status == 400) {
      EXPECT_TRUE(got.ends_with("\r\n\r\ninvalid host name")) << got;
    }
    if (row.status != 302) {
      EXPECT_EQ(got.find("Location"), std::string::npos) << got;
    }
  }
  // The same through a target in absolute form, whose authority stands for Host.
  const std::string absolute = exchange_raw(
      http_port_, fmt::format("GET http://door.ex%40evil.example/x HTTP/1.1\r\nHost: door.ex\r\n"
                              "x-tarnwick-gateway: {}\r\nConnection: close\r\n\r\n",
                              kSecret));
  EXPECT_TRUE(absolute.starts_with("HTTP/1.1 400")) << absolute;
}

// The bytes of a text the resource echoed: it reads each field value as Latin-1, one
// character per byte.
std::string latin1_bytes(std::string_view utf8) {
  std::string out;
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    if (c < 0x80 || i + 1 == utf8.size()) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back(static_cast<char>(((c & 0x1F) << 6) | (utf8[++i] & 0x3F)));
    }
  }
  return out;
}

// A field value may hold bytes above 0x7F (obs-text, RFC 9110 section 5.5): UTF-8 or Latin-1,
// they reach the resource as sent. A control character other than tab makes the head one the
// gateway refuses with 400, and nothing of it reaches the resource.
TEST_F(GatewayHttp, FieldValuesWithBytesAbove7FPassAsSent) {
  serve(push({service("app")}));
  std::string every_high_byte;
  for (int c = 0x80; c <= 0xFF; ++c) every_high_byte.push_back(static_cast<char>(c));
  const struct {
    const char* what;
    std::string value;
    bool passes;
  } rows[] = {
      {"UTF-8", "Zo\xC3\xAB", true},
      {"Latin-1", "Zo\xEB", true},
      {"every byte above 0x7F, with a tab", "a\t" + every_high_byte + " b", true},
      {"NUL", std::string("Zo\0\xC3\xAB", 5), false},
      {"a control character", "Zo\x01\xC3\xAB", false},
      {"DEL", "Zo\x7F", false},
      {"a bare CR", "Zo\rX-Smuggled: 1", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string got = exchange_raw(
        http_port_, fmt::format("GET /echo HTTP/1.1\r\nHost: app.example.net\r\n"
                                "x-tarnwick-gateway: {}\r\nX-Name: {}\r\nConnection: close\r\n\r\n",
                                kSecret, row.value));
    if (!row.passes) {
      EXPECT_TRUE(got.starts_with("HTTP/1.1 400")) << got;
      EXPECT_EQ(got.find("X-Name"), std::string::npos) << got;
      EXPECT_EQ(got.find("X-Smuggled"), std::string::npos) << got;
      continue;
    }
    ASSERT_TRUE(got.starts_with("HTTP/1.1 200")) << got;
    Reply reply;
    reply.body = got.substr(got.find("\r\n\r\n") + 4);
    const auto name = reply.upstream_header("X-Name");
    ASSERT_TRUE(name) << reply.body;
    EXPECT_EQ(latin1_bytes(*name), row.value);
  }
}

// The visitor's hop ends at the gateway (RFC 9110 section 7.6.1): no hop-by-hop field of the
// visitor's and nothing its Connection fields name reaches the resource, which gets one
// Connection field, the gateway's own. Naming a field the gateway sets itself takes nothing
// away: Host, the body's length and the door's identity keep the gateway's values.
TEST_F(GatewayHttp, HopByHopFieldsEndAtTheGateway) {
  const DoorKey door_key;
  auto guarded = service("app");
  guarded.auth_mode = "signin";
  auto p = push({guarded});
  p.door = tarnwick_core::DoorConfig{"https://door.example.net/in", door_key.public_b64url(), {}};
  serve(p);
  const std::string signed_in = fmt::format(
      "-H 'Cookie: a=1; __Host-tarnwick_door={}'",
      door_key.token(fmt::format(R"({{"sub":"ann","groups":["ops","dev"],"aud":"app","exp":{}}})",
                                 tarnwick_core::reverse_proxy::unix_now_secs() + 600)));
  const struct {
    const char* what;
    std::string args;
    std::vector<std::string> gone;  // besides every hop-by-hop field
    std::string body;
  } rows[] = {
      {"a listed field", "-H 'Connection: keep-alive, X-Hop' -H 'X-Hop: 1'", {"X-Hop"}, ""},
      {"listed in another case, with empty items",
       "-H 'Connection: , x-HOP ,,X-Other ' -H 'X-Hop: 1' -H 'X-Other: 2'",
       {"X-Hop", "X-Other"},
       ""},
      {"two Connection fields",
       "-H 'Connection: X-One' -H 'Connection: X-Two' -H 'X-One: 1' "
       "-H 'X-Two: 2'",
       {"X-One", "X-Two"},
       ""},
      {"Keep-Alive", "-H 'Keep-Alive: timeout=5, max=100'", {}, ""},
      {"TE", "-H 'Connection: TE' -H 'TE: trailers'", {}, ""},
      {"Upgrade", "-H 'Connection: Upgrade' -H 'Upgrade: websocket'", {}, ""},
      {"Proxy-Connection", "-H 'Proxy-Connection: keep-alive'", {}, ""},
      {"Transfer-Encoding", "-H 'Transfer-Encoding: chunked' --data-binary abcd", {}, "abcd"},
      {"the identity fields listed",
       "-H 'Connection: x-tarnwick-user, X-Tarnwick-Groups' -H 'x-tarnwick-user: eve' "
       "-H 'x-tarnwick-groups: admins'",
       {},
       ""},
      {"the gateway's own fields listed",
       "-H 'Connection: Host, Content-Length, Connection, Cookie' --data-binary abcd",
       {"Cookie"},
       "abcd"},
      {"all at once",
       "-H 'Connection: keep-alive, X-Hop, Upgrade, x-tarnwick-user, x-tarnwick-groups' "
       "-H 'Keep-Alive: timeout=5' -H 'TE: trailers' -H 'Upgrade: websocket' -H 'X-Hop: 1' "
       "-H 'Proxy-Connection: keep-alive' -H 'Transfer-Encoding: chunked' --data-binary abcd",
       {"X-Hop"},
       "abcd"},
  };
  const std::vector<std::string> hop_by_hop = {"Keep-Alive", "TE", "Upgrade", "Proxy-Connection",
                                               "Transfer-Encoding"};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const Reply reply = curl("app.example.net", "/", signed_in + " " + row.args);
    ASSERT_EQ(reply.status, 200) << reply.head << reply.body;
    std::vector<std::string> connection, user, groups;
    for (const auto& [name, value] : reply.upstream_headers()) {
      if (strcasecmp(name.c_str(), "connection") == 0) connection.push_back(value);
      if (strcasecmp(name.c_str(), "x-tarnwick-user") == 0) user.push_back(value);
      if (strcasecmp(name.c_str(), "x-tarnwick-groups") == 0) groups.push_back(value);
    }
    EXPECT_EQ(connection, std::vector<std::string>{"close"});
    EXPECT_EQ(user, std::vector<std::string>{"ann"});
    EXPECT_EQ(groups, std::vector<std::string>{"ops,dev"});
    for (const auto& name : hop_by_hop) EXPECT_FALSE(reply.upstream_header(name)) << name;
    for (const auto& name : row.gone) EXPECT_FALSE(reply.upstream_header(name)) << name;
    EXPECT_EQ(reply.upstream_header("host"), fmt::format("127.0.0.1:{}", upstream_port_));
    if (std::find(row.gone.begin(), row.gone.end(), "Cookie") == row.gone.end()) {
      EXPECT_EQ(reply.upstream_header("cookie"), "a=1");
    }
    EXPECT_EQ(json::value_to<std::string>(reply.echo().at("body")), row.body);
    if (!row.body.empty()) {
      EXPECT_EQ(reply.upstream_header("content-length"), std::to_string(row.body.size()));
    }
  }

  // A request without Host gets 400 and the connection's end, whatever else it asked for: a
  // request after it on the same connection is not answered.
  const std::string next =
      fmt::format("GET /next HTTP/1.1\r\nHost: app\r\nx-tarnwick-gateway: {}\r\n\r\n", kSecret);
  const struct {
    const char* what;
    std::string request;
  } hostless[] = {
      {"HTTP/1.1", fmt::format("GET / HTTP/1.1\r\nx-tarnwick-gateway: {}\r\n\r\n", kSecret)},
      {"HTTP/1.1, kept alive",
       fmt::format("GET / HTTP/1.1\r\nConnection: keep-alive\r\nx-tarnwick-gateway: {}\r\n\r\n",
                   kSecret)},
      {"HTTP/1.0, kept alive",
       fmt::format("GET / HTTP/1.0\r\nConnection: keep-alive\r\nx-tarnwick-gateway: {}\r\n\r\n",
                   kSecret)},
      {"with a body",
       fmt::format("POST / HTTP/1.1\r\nx-tarnwick-gateway: {}\r\nContent-Length: 4\r\n\r\nabcd",
                   kSecret)},
  };
  for (const auto& row : hostless) {
    SCOPED_TRACE(row.what);
    const std::string got = exchange_raw(http_port_, row.request + next);
    EXPECT_TRUE(got.starts_with("HTTP/1.")) << got;
    EXPECT_EQ(got.substr(9, 3), "400") << got;
    EXPECT_TRUE(got.ends_with("\r\n\r\nmissing Host header")) << got;
    EXPECT_EQ(got.find("<open>"), std::string::npos) << got;
  }
}

// ---- Messages that cannot be framed, from a visitor and from a resource.

// A stand-in resource that only takes note of connections: a request refused for its framing
// must bring it none.
class WatchedResource {
 public:
  WatchedResource() : acceptor_(ioc_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    acceptor_.non_blocking(true);
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  // The connections that came since the last call, still open or not.
  std::vector<boost::asio::ip::tcp::socket> arrived() {
    std::vector<boost::asio::ip::tcp::socket> sockets;
    for (;;) {
      boost::system::error_code ec;
      auto s = acceptor_.accept(ec);
      if (ec) return sockets;
      sockets.push_back(std::move(s));
    }
  }

 private:
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
};

struct TimedAnswer {
  std::string got;
  std::chrono::milliseconds took{};  // from the last byte sent until the gateway ended
  bool ended = false;                // the gateway ended the connection within 10 s
};

// Sends `bytes` on a new connection and then nothing more, without closing it: what the
// gateway answers until it ends the connection, and how long that took. An answer that waits
// for more bytes or for a time limit shows in the time.
TimedAnswer answer_to(std::uint16_t port, std::string_view bytes) {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::socket s(ioc);
  s.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  boost::asio::write(s, boost::asio::buffer(bytes));
  const auto sent = std::chrono::steady_clock::now();
  const timeval tv{10, 0};
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  TimedAnswer answer;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::recv(s.native_handle(), chunk, sizeof chunk, 0);
    if (n <= 0) {
      answer.ended = n == 0 || errno == ECONNRESET;
      break;
    }
    answer.got.append(chunk, static_cast<std::size_t>(n));
  }
  answer.took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - sent);
  return answer;
}

// Whole chunks of `total` bytes in all, as a sound body begins.
std::string sound_chunks(std::size_t total) {
  std::string out;
  for (std::size_t left = total; left > 0;) {
    const std::size_t n = std::min<std::size_t>(left, 8192);
    out += fmt::format("{:x}\r\n{}\r\n", n, std::string(n, 'b'));
    left -= n;
  }
  return out;
}

// The head of a chunked POST to the service "watched".
std::string chunked_post_head() {
  return fmt::format(
      "POST /f HTTP/1.1\r\nHost: watched.example.net\r\nx-tarnwick-gateway: {}\r\n"
      "Transfer-Encoding: chunked\r\n\r\n",
      kSecret);
}

// Chunked bodies, each broken in a way of its own; `over_limit`: by a trailer over its limit.
struct BadBody {
  const char* what;
  std::string body;
  bool over_limit = false;
};
std::vector<BadBody> bad_chunked_bodies() {
  return {
      {"size -1", "-1\r\n"},
      {"size 2^64+3", "10000000000000003\r\nabcd\r\n"},
      {"seventeen f's", "fffffffffffffffff\r\nabcd\r\n"},
      {"size with a leading space", " 4\r\nabcd\r\n0\r\n\r\n"},
      {"size line without a size", "\r\nabcd\r\n"},
      {"data longer than its size", "4\r\nabcdef\r\n0\r\n\r\n"},
      {"chunk without its CRLF", "4\r\nabcd0\r\n\r\n"},
      {"quoted extension holding a CRLF", "4;name=\"a\r\nb\"\r\nabcd\r\n0\r\n\r\n"},
      {"Content-Length trailer", "4\r\nabcd\r\n0\r\nContent-Length: 4\r\n\r\n"},
      {"Transfer-Encoding trailer", "4\r\nabcd\r\n0\r\nTransfer-Encoding: chunked\r\n\r\n"},
      {"size line that never ends", "4;" + std::string(16 * 1024, 'x')},
      {"bad size after sound chunks", sound_chunks(20'000) + "-1\r\n"},
      {"100 KB trailer", "4\r\nabcd\r\n0\r\nX-Big: " + std::string(100 * 1024, 'a') + "\r\n\r\n",
       true},
      {"trailer that never ends", "4\r\nabcd\r\n0\r\nX-Big: " + std::string(16 * 1024, 'a'), true},
  };
}

// Well within the body's time limits (10 s of grace, 300 s for a resource), with room for a
// loaded machine.
constexpr std::chrono::milliseconds kAtOnce{2000};

// Every way a chunked body can break its framing: 400 "bad request framing" (431 for a trailer
// over its limit) at once, the connection ended, and the resource never reached.
TEST_F(GatewayHttp, BodiesThatCannotBeFramedAreRefusedAtOnce) {
  WatchedResource watched;
  serve(push({service("watched", watched.port())}));
  const std::string head = chunked_post_head();
  for (const auto& row : bad_chunked_bodies()) {
    SCOPED_TRACE(row.what);
    const TimedAnswer answer = answer_to(http_port_, head + row.body);
    const int status = row.over_limit ? 431 : 400;
    const std::string_view text =
        row.over_limit ? "request header fields too large" : "bad request framing";
    EXPECT_TRUE(answer.got.starts_with(fmt::format("HTTP/1.1 {} ", status))) << answer.got;
    EXPECT_TRUE(answer.got.ends_with(fmt::format("\r\n\r\n{}", text))) << answer.got;
    EXPECT_NE(answer.got.find("Connection: close"), std::string::npos) << answer.got;
    EXPECT_TRUE(answer.ended);
    EXPECT_LT(answer.took, kAtOnce);
    EXPECT_TRUE(watched.arrived().empty());
  }
  EXPECT_TRUE(gateway_.log.has_prefix("[tarnwick] reverse proxy: failed to read request body: "))
      << gateway_.log.all();

  // Past the start a request holds, the body streams to the resource: a bad chunk there ends
  // the resource's connection as at once as the visitor's.
  const TimedAnswer late = answer_to(http_port_, head + sound_chunks(300'000) + "-1\r\n");
  EXPECT_TRUE(late.got.starts_with("HTTP/1.1 400 ")) << late.got;
  EXPECT_LT(late.took, kAtOnce);
  auto reached = watched.arrived();
  ASSERT_EQ(reached.size(), 1u);
  const timeval tv{10, 0};
  ::setsockopt(reached[0].native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const auto started = std::chrono::steady_clock::now();
  std::string seen;
  char chunk[65536];
  for (ssize_t n; (n = ::recv(reached[0].native_handle(), chunk, sizeof chunk, 0)) > 0;) {
    seen.append(chunk, static_cast<std::size_t>(n));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, kAtOnce);
  EXPECT_TRUE(seen.starts_with("POST /f HTTP/1.1\r\n")) << seen.substr(0, 200);
  // Its request broke off: no last chunk.
  EXPECT_FALSE(seen.ends_with("0\r\n\r\n"));
}

// Four visitors send a chunked body whose first size line is "-1" and then bytes as fast as
// they can, up to 256 MiB each: each is answered 400 and cut off at once, so a sender can
// place no more than its socket buffers hold, and the gateway keeps none of it.
TEST_F(GatewayHttp, FastSendersOfABadChunkAreCutOffAtOnce) {
  WatchedResource watched;
  serve(push({service("watched", watched.port())}));
  const std::string head = chunked_post_head() + "-1\r\n";
  struct Sent {
    std::uint64_t bytes = 0;
    bool cut = false;  // the gateway reset the connection, rather than leaving it to wait
    std::string answer;
  };
  const auto send_fast = [&] {
    Sent sent;
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::socket s(ioc);
    s.connect({boost::asio::ip::make_address("127.0.0.1"), http_port_});
    const timeval tv{10, 0};
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    boost::asio::write(s, boost::asio::buffer(head));
    const std::string block(1 << 20, 'x');
    while (sent.bytes < (256ULL << 20)) {
      const ssize_t n = ::send(s.native_handle(), block.data(), block.size(), MSG_NOSIGNAL);
      if (n < 0) {
        sent.cut = errno == ECONNRESET || errno == EPIPE;
        break;
      }
      sent.bytes += static_cast<std::uint64_t>(n);
    }
    char chunk[4096];
    for (ssize_t n; (n = ::recv(s.native_handle(), chunk, sizeof chunk, 0)) > 0;) {
      sent.answer.append(chunk, static_cast<std::size_t>(n));
    }
    return sent;
  };
  reset_peak_memory();
  const std::uint64_t before = peak_memory();
  std::vector<std::future<Sent>> senders;
  for (int i = 0; i < 4; ++i) senders.push_back(std::async(std::launch::async, send_fast));
  for (auto& sender : senders) {
    const Sent sent = sender.get();
    EXPECT_TRUE(sent.cut);
    EXPECT_LT(sent.bytes, 32ULL << 20);
    EXPECT_TRUE(sent.answer.starts_with("HTTP/1.1 400 ")) << sent.answer;
  }
  EXPECT_LT(peak_memory() - before, 32ULL << 20);
  EXPECT_TRUE(watched.arrived().empty());
}

// A resource that answers every request with the same bytes, then says nothing more and notes
// how long the gateway kept the connection after the answer.
class CannedResource {
 public:
  CannedResource() : acceptor_(ioc_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this] { serve(); });
  }
  ~CannedResource() {
    stop_ = true;
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  void answer_with(std::string answer) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(answer);
    held_.reset();
  }
  // How long the gateway held the last connection after its answer; none while it is held.
  std::optional<std::chrono::milliseconds> held() const {
    std::lock_guard lock(mutex_);
    return held_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd fd{acceptor_.native_handle(), POLLIN, 0};
      if (::poll(&fd, 1, 50) != 1) continue;
      boost::system::error_code ec;
      auto s = acceptor_.accept(ec);
      if (ec) continue;
      const timeval tv{10, 0};
      ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::string request;
      char chunk[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(s.native_handle(), chunk, sizeof chunk, 0);
        if (n <= 0) break;
        request.append(chunk, static_cast<std::size_t>(n));
      }
      std::string answer;
      {
        std::lock_guard lock(mutex_);
        answer = answer_;
      }
      (void)::send(s.native_handle(), answer.data(), answer.size(), MSG_NOSIGNAL);
      const auto answered = std::chrono::steady_clock::now();
      while (::recv(s.native_handle(), chunk, sizeof chunk, 0) > 0) {
      }
      std::lock_guard lock(mutex_);
      held_ = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - answered);
    }
  }

  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
  mutable std::mutex mutex_;
  std::string answer_;
  std::optional<std::chrono::milliseconds> held_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A resource's answer that cannot be framed is no answer: 502 at once, and the resource's
// connection ended at once, where the gateway would otherwise wait on it for minutes.
TEST_F(GatewayHttp, AnswersThatCannotBeFramedAre502AtOnce) {
  CannedResource canned;
  serve(push({service("canned", canned.port())}));
  const std::string request = fmt::format(
      "GET /x HTTP/1.1\r\nHost: canned.example.net\r\nx-tarnwick-gateway: {}\r\n"
      "Connection: close\r\n\r\n",
      kSecret);
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  std::vector<std::pair<std::string, std::string>> answers{
      {"sound", chunked + "4\r\nabcd\r\n0\r\n\r\n"},
      {"bad status line", "HTTP/1.1 2x0 OK\r\nContent-Length: 0\r\n\r\n"}};
  for (auto& row : bad_chunked_bodies()) answers.emplace_back(row.what, chunked + row.body);
  for (const auto& [what, bytes] : answers) {
    SCOPED_TRACE(what);
    const bool sound = what == "sound";
    canned.answer_with(bytes);
    const TimedAnswer answer = answer_to(http_port_, request);
    EXPECT_TRUE(answer.got.starts_with(sound ? "HTTP/1.1 200 " : "HTTP/1.1 502 ")) << answer.got;
    EXPECT_TRUE(answer.got.ends_with(sound ? "abcd" : "upstream unreachable")) << answer.got;
    EXPECT_LT(answer.took, kAtOnce);
    ASSERT_TRUE(eventually([&] { return canned.held().has_value(); }));
    EXPECT_LT(*canned.held(), kAtOnce);
  }
}

// Request targets as RFC 9112 has them: the origin form as it is; the absolute form routed by
// its authority, not by Host, and relayed with its path and query; every other form (CONNECT's
// authority form, the asterisk form, anything without a leading "/") refused with 400 and the
// connection closed. "locked" refuses every address, "open" none.
TEST_F(GatewayHttp, RequestTargetForms) {
  auto locked = service("locked");
  locked.ip_rules = {{"deny", "0.0.0.0/0"}};
  serve(push({service("open"), locked}));
  const struct {
    const char* request_line;
    const char* host;  // nullptr: no Host field
    int status;
    const char* path_qs;  // what the resource saw, when relayed
  } rows[] = {
      {"GET /o?q=1 HTTP/1.1", "open.example.net", 200, "/o?q=1"},
      {"GET /o HTTP/1.1", "locked.example.net", 403, nullptr},
      {"GET http://open.example.net/abs?x=1 HTTP/1.1", "locked.example.net", 200, "/abs?x=1"},
      {"GET http://locked.example.net/abs HTTP/1.1", "open.example.net", 403, nullptr},
      {"GET HTTP://open.example.net:8080 HTTP/1.1", "locked.example.net", 200, "/"},
      {"GET https://open.example.net?x=1 HTTP/1.1", "locked.example.net", 200, "/?x=1"},
      {"GET http://open.example.net/no-host HTTP/1.1", nullptr, 200, "/no-host"},
      // Host names without regard to case, in Host and in the authority.
      {"GET /o HTTP/1.1", "OPEN.EXAMPLE.NET", 200, "/o"},
      {"GET HTTP://OPEN.EX/up HTTP/1.1", "locked.example.net", 200, "/up"},
      {"GET http://LOCKED.example.net/abs HTTP/1.1", "open.example.net", 403, nullptr},
      // A fragment goes no further than the gateway.
      {"GET /abs#frag HTTP/1.1", "open.example.net", 200, "/abs"},
      {"GET /abs?q=1#frag?x HTTP/1.1", "open.example.net", 200, "/abs?q=1"},
      {"GET http://open.example.net/abs#frag HTTP/1.1", "locked.example.net", 200, "/abs"},
      {"GET http://open.example.net#frag/x HTTP/1.1", "locked.example.net", 200, "/"},
      {"GET http://user@open.example.net/ HTTP/1.1", "open.example.net", 400, nullptr},
      {"GET http:///empty HTTP/1.1", "open.example.net", 400, nullptr},
      {"GET ftp://open.example.net/ HTTP/1.1", "open.example.net", 400, nullptr},
      {"CONNECT open.example.net:443 HTTP/1.1", "open.example.net:443", 400, nullptr},
      {"CONNECT /o HTTP/1.1", "open.example.net", 400, nullptr},
      {"OPTIONS * HTTP/1.1", "open.example.net", 400, nullptr},
      {"GET o/relative HTTP/1.1", "open.example.net", 400, nullptr},
      {"GET open.example.net:80 HTTP/1.1", "open.example.net", 400, nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.request_line);
    const std::string host = row.host ? fmt::format("Host: {}\r\n", row.host) : "";
    const std::string got = exchange_raw(
        http_port_, fmt::format("{}\r\n{}x-tarnwick-gateway: {}\r\nConnection: close\r\n\r\n",
                                row.request_line, host, kSecret));
    ASSERT_TRUE(got.starts_with(fmt::format("HTTP/1.1 {}", row.status))) << got;
    if (row.path_qs == nullptr) continue;
    Reply reply;
    reply.body = got.substr(got.find("\r\n\r\n") + 4);
    EXPECT_EQ(json::value_to<std::string>(reply.echo().at("path_qs")), row.path_qs);
    EXPECT_EQ(reply.echo().at("method"), "GET");
  }
}

// Broken connections cost one log line a minute for each error, however many there are.
TEST_F(GatewayHttp, ConnectionErrorsAreRateLimited) {
  serve(push({service("app")}));
  for (int i = 0; i < 20; ++i) {
    const std::string got = exchange_raw(http_port_, "G\x01T / HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(got.starts_with("HTTP/1.1 400 Bad Request")) << got;
  }
  EXPECT_EQ(curl("app", "/after").status, 200);
  EXPECT_EQ(gateway_.log.count("[tarnwick] reverse proxy: connection error: bad method"), 1)
      << gateway_.log.all();
  EXPECT_EQ(gateway_.log.count_prefix("[tarnwick] reverse proxy: connection error"), 1);
}

// ---- Large bodies and slow visitors. The resource double sends and checks a pattern whose
// byte i is i % 251.

namespace http = boost::beast::http;
using std::chrono::milliseconds;

char pattern_byte(std::uint64_t offset) {
  return static_cast<char>(offset % 251);
}

// The pattern from offset 0, about a mebibyte of it: a whole number of its periods, so that it
// can be sent again and again.
std::string pattern_block() {
  std::string block(251 * 4178, '\0');
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = pattern_byte(i);
  return block;
}

boost::asio::ip::tcp::endpoint listener_at(std::uint16_t port) {
  return {boost::asio::ip::make_address("127.0.0.1"), port};
}

// Posts `total` bytes of the pattern to the resource's check, with a length or in chunks, and
// reads the gateway's answer.
http::response<http::string_body> upload_pattern(std::uint16_t port, std::uint64_t total,
                                                 bool chunked) {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::socket s(ioc);
  s.connect(listener_at(port));
  boost::asio::write(
      s, boost::asio::buffer(fmt::format(
             "POST /check-pattern HTTP/1.1\r\nHost: app.example.net\r\nx-tarnwick-gateway: {}\r\n"
             "{}\r\n",
             kSecret,
             chunked ? std::string("Transfer-Encoding: chunked\r\n")
                     : fmt::format("Content-Length: {}\r\n", total))));
  const std::string block = pattern_block();
  for (std::uint64_t sent = 0; sent < total;) {
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), total - sent));
    if (chunked) boost::asio::write(s, boost::asio::buffer(fmt::format("{:x}\r\n", n)));
    boost::asio::write(s, boost::asio::buffer(block.data(), n));
    if (chunked) boost::asio::write(s, boost::asio::buffer(std::string_view("\r\n")));
    sent += n;
  }
  if (chunked) boost::asio::write(s, boost::asio::buffer(std::string_view("0\r\n\r\n")));
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> answer;
  http::read(s, buffer, answer);
  return answer;
}

struct Download {
  unsigned status = 0;
  std::optional<std::string> length;    // Content-Length
  std::optional<std::string> encoding;  // Transfer-Encoding
  std::uint64_t received = 0;           // body bytes
  bool intact = true;                   // each of them the pattern's
  bool complete = false;                // the body ended where its framing says
};

// GETs /pattern?`query` through the listener, `step` body bytes at a time, calling
// `after_step` with the count so far after each; `receive_buffer`: the visitor's socket's
// (0: the system's).
Download download_pattern(std::uint16_t port, std::string_view query, std::size_t step,
                          const std::function<void(std::uint64_t)>& after_step = {},
                          int receive_buffer = 0) {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::socket s(ioc);
  s.open(boost::asio::ip::tcp::v4());
  // Before the connect, so that the window follows it.
  if (receive_buffer > 0) {
    s.set_option(boost::asio::socket_base::receive_buffer_size(receive_buffer));
  }
  s.connect(listener_at(port));
  boost::asio::write(
      s, boost::asio::buffer(fmt::format(
             "GET /pattern?{} HTTP/1.1\r\nHost: app.example.net\r\nx-tarnwick-gateway: {}\r\n\r\n",
             query, kSecret)));
  Download got;
  boost::beast::flat_buffer buffer;
  http::response_parser<http::buffer_body> parser;
  parser.body_limit(boost::none);
  boost::system::error_code ec;
  http::read_header(s, buffer, parser, ec);
  if (ec) return got;
  const auto& answer = parser.get();
  got.status = answer.result_int();
  if (const auto it = answer.find(http::field::content_length); it != answer.end()) {
    got.length = std::string(it->value());
  }
  if (const auto it = answer.find(http::field::transfer_encoding); it != answer.end()) {
    got.encoding = std::string(it->value());
  }
  std::vector<char> part(step);
  while (!parser.is_done()) {
    parser.get().body().data = part.data();
    parser.get().body().size = part.size();
    http::read(s, buffer, parser, ec);
    const std::size_t n = part.size() - parser.get().body().size;
    for (std::size_t i = 0; i < n && got.intact; ++i) {
      got.intact = part[i] == pattern_byte(got.received + i);
    }
    got.received += n;
    if (ec && ec != http::error::need_buffer) break;
    if (after_step) after_step(got.received);
  }
  got.complete = parser.is_done();
  return got;
}

// `total` bytes of the pattern up to the resource's check and down from it, with a length or
// in chunks, the answer read `step` bytes at a time: every byte arrives as sent, and the answer
// goes out in chunks when it `streams` without a length, else with its exact length.
void expect_pattern_both_ways(std::uint16_t port, std::uint64_t total, bool chunked, bool streams,
                              std::size_t step) {
  const auto up = upload_pattern(port, total, chunked);
  ASSERT_EQ(up.result_int(), 200u) << up.body();
  const json::value checked = json::parse(up.body());
  EXPECT_EQ(checked.at("length").to_number<std::uint64_t>(), total);
  EXPECT_TRUE(checked.at("intact").as_bool());

  const Download down =
      download_pattern(port, fmt::format("bytes={}{}", total, chunked ? "&chunked=1" : ""), step);
  EXPECT_EQ(down.status, 200u);
  EXPECT_TRUE(down.complete);
  EXPECT_TRUE(down.intact);
  EXPECT_EQ(down.received, total);
  if (streams) {
    EXPECT_EQ(down.encoding, "chunked");
    EXPECT_FALSE(down.length);
  } else {
    EXPECT_EQ(down.length, std::to_string(total));
    EXPECT_FALSE(down.encoding);
  }
}

// 300 MB each way, with a length and in chunks: every byte arrives as sent, and the process
// that holds the gateway grows by a small part of it at most.
TEST_F(GatewayHttp, LargeBodiesStreamThroughInBoundedMemory) {
  serve(push({service("app")}));
  constexpr std::uint64_t kTotal = 300'000'000;
  constexpr std::uint64_t kMemoryBound = 32 << 20;
  for (const bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "in chunks" : "with a length");
    reset_peak_memory();
    const std::uint64_t before = peak_memory();
    expect_pattern_both_ways(http_port_, kTotal, chunked, chunked, 1 << 20);
    EXPECT_LT(peak_memory() - before, kMemoryBound);
  }
}

// Bodies on either side of the size a request holds whole, each way, with a length and in
// chunks: smaller ones go out with their exact length, larger ones stream, every byte as sent.
// The resource writes an answer's head apart from its body, and a small body comes with the
// head or after it as the timing falls.
TEST_F(GatewayHttp, BodiesAroundTheHeldSize) {
  serve(push({service("app")}));
  constexpr std::uint64_t kHeld = 64 * 1024;
  for (const std::uint64_t size : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{4097},
                                   kHeld - 1, kHeld, kHeld + 1, 3 * kHeld + 7}) {
    for (const bool chunked : {false, true}) {
      SCOPED_TRACE(fmt::format("{} bytes {}", size, chunked ? "in chunks" : "with a length"));
      // In chunks, a body of the held size itself streams: its end comes after the bytes.
      expect_pattern_both_ways(http_port_, size, chunked, chunked && size >= kHeld, 4096);
    }
  }
}

// Writes to a visitor are limited by their progress: a large answer read slowly but steadily
// arrives whole though it takes several times the idle limit, while a reader that takes
// nothing for longer than the limit is given up on.
TEST_F(GatewayHttp, SlowReadersOfLargeAnswers) {
  GatewayRun fast(milliseconds(400), milliseconds(700), milliseconds(700));
  fast.apply(push({service("app")}));
  ASSERT_TRUE(eventually([&] { return tcp_listening(http_port_); }));
  constexpr std::uint64_t kTotal = 24'000'000;
  const std::string query = fmt::format("bytes={}", kTotal);
  const auto started = std::chrono::steady_clock::now();
  const Download steady = download_pattern(
      http_port_, query, 64 * 1024,
      [](std::uint64_t) { std::this_thread::sleep_for(milliseconds(8)); }, 16 * 1024);
  EXPECT_GT(std::chrono::steady_clock::now() - started, milliseconds(1400));
  EXPECT_EQ(steady.status, 200u);
  EXPECT_TRUE(steady.complete);
  EXPECT_TRUE(steady.intact);
  EXPECT_EQ(steady.received, kTotal);
  EXPECT_FALSE(fast.log.has_prefix("[tarnwick] reverse proxy: connection error")) << fast.log.all();

  bool stalled = false;
  const Download dropped = download_pattern(
      http_port_, query, 64 * 1024,
      [&](std::uint64_t received) {
        if (stalled || received < 1'000'000) return;
        stalled = true;
        std::this_thread::sleep_for(milliseconds(3000));
      },
      16 * 1024);
  EXPECT_TRUE(stalled);
  EXPECT_FALSE(dropped.complete);
  EXPECT_TRUE(dropped.intact);
  EXPECT_LT(dropped.received, kTotal);
  EXPECT_TRUE(fast.log.has(
      "[tarnwick] reverse proxy: connection error: The socket was closed due to a timeout"))
      << fast.log.all();
}

// A request body must keep a minimum pace: one that trickles is ended with the answer of an
// unreadable body, one that keeps the pace is relayed whole.
TEST_F(GatewayHttp, SlowUploadsAreEnded) {
  GatewayRun paced(milliseconds(400), milliseconds(60'000), milliseconds(300'000), 0,
                   [](tarnwick_core::reverse_proxy::GatewayEnv& env) {
                     env.min_body_rate = 1000;
                     env.body_rate_grace = milliseconds(300);
                   });
  paced.apply(push({service("app")}));
  ASSERT_TRUE(eventually([&] { return tcp_listening(http_port_); }));
  const std::string block = pattern_block();
  const struct {
    const char* what;
    std::size_t piece;  // bytes sent every 100 ms
    std::size_t pieces;
    int status;
    std::string body;  // empty: the resource's check
  } rows[] = {
      {"a hundred bytes a second", 10, 30, 400, "failed to read request body"},
      {"ten thousand bytes a second", 1000, 15, 200, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::socket s(ioc);
    s.connect(listener_at(http_port_));
    const std::size_t total = row.piece * row.pieces;
    boost::asio::write(s, boost::asio::buffer(fmt::format(
                              "POST /check-pattern HTTP/1.1\r\nHost: app.example.net\r\n"
                              "x-tarnwick-gateway: {}\r\nContent-Length: {}\r\n\r\n",
                              kSecret, total)));
    std::size_t sent = 0;
    for (; sent < total; sent += row.piece) {
      // Stop once an answer has come.
      pollfd ready{s.native_handle(), POLLIN, 0};
      if (::poll(&ready, 1, 100) > 0) break;
      boost::system::error_code ec;
      boost::asio::write(s, boost::asio::buffer(block.data() + sent, row.piece), ec);
      if (ec) break;
    }
    boost::beast::flat_buffer buffer;
    http::response<http::string_body> answer;
    boost::system::error_code ec;
    http::read(s, buffer, answer, ec);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(answer.result_int(), static_cast<unsigned>(row.status));
    if (row.body.empty()) {
      const json::value checked = json::parse(answer.body());
      EXPECT_EQ(checked.at("length").to_number<std::size_t>(), total);
      EXPECT_TRUE(checked.at("intact").as_bool());
    } else {
      EXPECT_EQ(answer.body(), row.body);
      // Ended before the whole body came.
      EXPECT_LT(sent, total);
    }
  }
  EXPECT_EQ(paced.log.count("[tarnwick] reverse proxy: failed to read request body: the body "
                            "came slower than 1000 bytes a second"),
            1)
      << paced.log.all();
}

}  // namespace
}  // namespace tarnwick_test
