// The admin client's core: the URL pieces, the status table, the body text, and the shared
// client against the admin double's faults and its connection counter.
#include <atomic>
#include <set>

#include <boost/asio/detached.hpp>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "admin/admin_fixture.hpp"
#include "admin_client/http_client.hpp"
#include "admin_client/response.hpp"
#include "admin_client/url.hpp"
#include "support/coro.hpp"
#include "tls/transport_error.hpp"

namespace tarnwick_test {
namespace {

namespace json = boost::json;
using namespace tarnwick_app::admin;

TEST(AdminUrl, PercentEncodeKeepsOnlyTheUnreservedBytes) {
  EXPECT_EQ(percent_encode("a b"), "a%20b");
  EXPECT_EQ(percent_encode("a/b"), "a%2Fb");
  EXPECT_EQ(percent_encode("x~y_z.-1"), "x~y_z.-1");
  EXPECT_EQ(percent_encode("é"), "%C3%A9");
  EXPECT_EQ(percent_encode("?#%&=+"), "%3F%23%25%26%3D%2B");
  EXPECT_EQ(percent_encode(std::string_view("\0\x7f", 2)), "%00%7F");
}

TEST(AdminUrl, TrailingSlashesAllGoAndOthersStay) {
  for (std::string_view url : {"https://h:8443", "https://h:8443/", "https://h:8443///"}) {
    EXPECT_EQ(trim_trailing_slashes(url), "https://h:8443");
  }
  EXPECT_EQ(trim_trailing_slashes("https://h/base//"), "https://h/base");
  EXPECT_EQ(trim_trailing_slashes("///"), "");
}

AdminReply reply(int status, std::string body, std::string type = {}) {
  return AdminReply{.status = status,
                    .content_type = std::move(type),
                    .body = std::move(body),
                    .url = "http://h/x"};
}

std::string status_outcome(const Result<void>& r) {
  return r ? "ok" : r.error();
}

TEST(AdminStatus, TheTableDecidesInOrder) {
  struct Case {
    int status;
    std::string body;
    std::string expected;
  };
  const Case cases[] = {
      {503, "maintenance", "SERVICE_UNAVAILABLE: maintenance"},
      {401, "whatever it says", std::string(kUnauthorized)},
      {200, "", "ok"},
      {204, "", "ok"},
      {299, "", "ok"},
      {300, "", "request failed (300 Multiple Choices): "},
      {199, "x", "request failed (199 <unknown status code>): x"},
      {404, "not found", "request failed (404 Not Found): not found"},
      {500, "", "request failed (500 Internal Server Error): "},
      {418, "", "request failed (418 I'm a teapot): "},
      {599, " padded ", "request failed (599 <unknown status code>):  padded "},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(status_outcome(check_admin_response(reply(c.status, c.body))), c.expected)
        << c.status;
  }
  EXPECT_EQ(status_outcome(check_edit_supported(reply(405, "body unread"), "routes")),
            "this coordination server can't edit routes - update it to a newer version");
  EXPECT_EQ(status_outcome(check_edit_supported(reply(404, "nf"), "routes")),
            "request failed (404 Not Found): nf");
  AdminReply broken = reply(503, "half a bo");
  broken.body_complete = false;
  EXPECT_EQ(status_outcome(check_admin_response(broken)), "SERVICE_UNAVAILABLE: ");
}

TEST(AdminStatus, BodyTextFollowsTheCharsetAndReplacesMalformedBytes) {
  EXPECT_EQ(body_text(reply(500, "caf\xe9", "text/plain; charset=ISO-8859-1")), "café");
  EXPECT_EQ(body_text(reply(500, "caf\xe9", "text/plain; charset=\"latin1\"")), "café");
  EXPECT_EQ(body_text(reply(500, "caf\xe9", "text/plain")), "caf\xEF\xBF\xBD");
  EXPECT_EQ(body_text(reply(500, "caf\xc3\xa9", "text/plain; charset=no-such-set")), "café");
  EXPECT_EQ(body_text(reply(500, "\xc0\xaf\xed\xa0\x80ok", "")),
            "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDok");
}

class AdminClientTest : public AdminTest {};

TEST_F(AdminClientTest, OneHundredCommandsShareOneConnection) {
  const std::string args =
      fmt::format(R"({{"serverUrl":"{}","token":"tok-admin"}})", server().server_url());
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(call(i % 2 ? "admin_list_users" : "admin_list_api_tokens", args)) << i;
  }
  std::set<int> connections;
  const auto requests = server().requests();
  for (const AdminServer::Request& r : requests) connections.insert(r.conn);
  EXPECT_EQ(requests.size(), 100u);
  EXPECT_EQ(connections.size(), 1u);
}

TEST_F(AdminClientTest, ConcurrentCommandsAllAnswer) {
  const std::string args =
      fmt::format(R"({{"serverUrl":"{}","token":"tok-admin"}})", server().server_url());
  std::atomic<int> answered = 0;
  for (int i = 0; i < 16; ++i) {
    boost::asio::co_spawn(
        ioc_,
        [&]() -> boost::asio::awaitable<void> {
          for (const auto& e : tarnwick_app::admin_commands()) {
            if (e.name == "admin_list_users" && (co_await e.handler(ctx_, args))) ++answered;
          }
        },
        boost::asio::detached);
  }
  run_on_threads(ioc_, 3);
  EXPECT_EQ(answered.load(), 16);
}

TEST_F(AdminClientTest, FaultsOfTheServerBecomeTheClientsTexts) {
  const std::string url = server().server_url() + "/admin/users";
  const std::string args =
      fmt::format(R"({{"serverUrl":"{}","token":"tok-admin"}})", server().server_url());
  struct Case {
    json::object reply;
    std::string expected;
  };
  const Case cases[] = {
      {{{"status", 503}, {"body", "maintenance window"}, {"reset", "body"}},
       "error: SERVICE_UNAVAILABLE: "},
      {{{"status", 200}, {"body", "[{\"id\":\"u1\",\"username\":\"a\"}]"}, {"reset", "body"}},
       "error: error decoding response body for url (" + url + ")"},
      {{{"status", 200}, {"body", "[]"}, {"delay", 0.2}}, "[]"},
      // Never followed: the redirect is the answer.
      {{{"status", 302}, {"body", ""}, {"headers", {{"Location", "/admin/users"}}}},
       "error: request failed (302 Found): "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(json::serialize(c.reply));
    server().script_any(json::array{c.reply});
    EXPECT_EQ(outcome(call("admin_list_users", args)), c.expected);
  }
  // The shared client stays usable after every failure.
  EXPECT_TRUE(call("admin_list_users", args));
}

// A request that reached the server whose connection then broke is not sent again: for a
// create that would make two.
TEST_F(AdminClientTest, ABrokenRequestIsNeverRepeated) {
  const std::string base =
      fmt::format(R"({{"serverUrl":"{}","token":"tok-admin")", server().server_url());
  ASSERT_TRUE(call("admin_list_users", base + "}"));  // a warm connection to reuse
  struct Case {
    std::string_view command;
    std::string args;
    std::string_view path;
  };
  const Case cases[] = {
      {"admin_create_user", base + R"(,"username":"a","password":"b","role":"user"})",
       "/admin/users"},
      {"admin_mfa_setup", base + "}", "/admin/me/mfa/setup"},
      {"admin_update_user", base + R"(,"userId":"u1","role":"user"})", "/admin/users/u1"},
      {"admin_set_device_login", base + R"(,"expiryDays":3})", "/admin/device-login"},
  };
  for (const Case& c : cases) {
    server().clear();
    server().script_any(json::array{json::object{{"reset", "before"}}});
    EXPECT_EQ(outcome(call(c.command, c.args)),
              "error: the connection to the server at " +
                  tarnwick_core::tls::server_of(server().server_url()) + " broke off");
    EXPECT_EQ(server().requests().size(), 1u) << c.command;
  }
}

TEST_F(AdminClientTest, ARequestThatOutlivesItsLimitFails) {
  server().script_any(json::array{json::object{{"status", 200}, {"body", "[]"}, {"delay", 3}}});
  AdminRequest request{.method = Method::kGet,
                       .url = server().server_url() + "/admin/users",
                       .bearer = "tok-admin",
                       .limit = std::chrono::milliseconds(300)};
  Result<AdminReply> r = send_blocking(request);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the server at " + tarnwick_core::tls::server_of(request.url) +
                          " did not answer in time");
}

TEST_F(AdminClientTest, OnlyWebAddressesAreReached) {
  for (std::string url :
       {"file:///etc/passwd", "ftp://127.0.0.1/x", "not a url at all", "gopher://127.0.0.1:1"}) {
    const std::string args = fmt::format(R"({{"serverUrl":"{}","token":"tok-admin"}})", url);
    EXPECT_EQ(outcome(call("admin_list_users", args)),
              "error: builder error for url (" + url + "/admin/users)");
  }
  // Nothing listens on port 1 of loopback.
  EXPECT_EQ(outcome(call("admin_list_users",
                         R"({"serverUrl":"http://127.0.0.1:1/","token":"tok-admin"})")),
            "error: could not reach the server at 127.0.0.1:1: nothing answers there");
}

TEST_F(AdminClientTest, AServerAddressWithAPathKeepsIt) {
  server().script_any(json::array{json::object{{"status", 200}, {"body", "[]"}}});
  const std::string args =
      fmt::format(R"({{"serverUrl":"{}/base/./..//","token":"tok-admin"}})", server().server_url());
  EXPECT_EQ(outcome(call("admin_list_users", args)), "[]");
  // Sent as built: no dot segment is collapsed on the way.
  EXPECT_EQ(server().requests().at(0).target, "/base/./../admin/users");
}

}  // namespace
}  // namespace tarnwick_test
