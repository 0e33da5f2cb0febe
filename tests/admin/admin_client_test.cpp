// The admin client's core: the URL pieces, the status table, the body text, and the shared
// client against the admin double's faults and its connection counter.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "admin/admin_fixture.hpp"
#include "admin_client/http_client.hpp"
#include "admin_client/response.hpp"
#include "admin_client/url.hpp"
#include "bridge/dispatcher.hpp"
#include "support/coro.hpp"
#include "support/silent_listener.hpp"
#include "support/temp_dir.hpp"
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

// A listener on loopback whose connections are taken and read, and never answered.
class SilentServer {
 public:
  SilentServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof at;
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&at), len), 0);
    EXPECT_EQ(::listen(listener_, 64), 0);
    EXPECT_EQ(::getsockname(listener_, reinterpret_cast<sockaddr*>(&at), &len), 0);
    url_ = fmt::format("http://127.0.0.1:{}", ntohs(at.sin_port));
  }
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;
  ~SilentServer() { close_all(); }

  const std::string& url() const { return url_; }

  // Takes the next connection and reads its request's head; false when none came within
  // `bound`.
  bool take_request(std::chrono::milliseconds bound) {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(bound.count())) != 1) return false;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return false;
    held_.push_back(fd);
    std::string head;
    char buf[1024];
    while (head.find("\r\n\r\n") == std::string::npos) {
      pollfd q{fd, POLLIN, 0};
      if (::poll(&q, 1, static_cast<int>(bound.count())) != 1) return false;
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return false;
      head.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }

  // Writes `text` on the connection taken last.
  void send(std::string_view text) {
    ASSERT_FALSE(held_.empty());
    ASSERT_EQ(::write(held_.back(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

  // Closes every connection taken and the listener: the waiting requests fail.
  void close_all() {
    for (int fd : held_) ::close(fd);
    held_.clear();
    if (listener_ >= 0) ::close(listener_);
    listener_ = -1;
  }

 private:
  int listener_ = -1;
  std::vector<int> held_;
  std::string url_;
};

// A server that takes requests and never answers holds only the commands waiting on it:
// sixteen admin calls are all in flight at once, and the local commands answer meanwhile,
// through the real dispatcher on a runtime of two threads as the program has it.
TEST_F(AdminClientTest, ASilentServerHoldsNoLocalCommand) {
  constexpr int kHanging = 16;
  // Far beyond any local command's time; nothing here waits that long unless it is broken.
  constexpr std::chrono::milliseconds kBound = std::chrono::seconds(60);
  SilentServer silent;
  TempDir dir;
  tarnwick_core::runtime::BlockingRoles pools;
  tarnwick_app::CommandContext context{helper_.link(), pools, dir.path() / "config", shell_};
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  const std::vector<tarnwick_app::CommandTable> modules = tarnwick_app::command_modules();
  tarnwick_app::Dispatcher dispatcher(context, io.get_executor(), modules);
  std::vector<std::thread> runtime;
  for (int i = 0; i < 2; ++i) runtime.emplace_back([&io] { io.run(); });

  std::atomic<int> admin_answered = 0;
  std::promise<void> all_answered;
  const std::string args = fmt::format(R"({{"serverUrl":"{}","token":"tok-admin"}})", silent.url());
  for (int i = 0; i < kHanging; ++i) {
    dispatcher.dispatch("admin_list_users", args, [&](tarnwick_app::CommandResult r) {
      EXPECT_FALSE(r);
      if (++admin_answered == kHanging) all_answered.set_value();
    });
  }
  // All sixteen reach the server at once: no pool of threads caps them.
  for (int i = 0; i < kHanging; ++i) ASSERT_TRUE(silent.take_request(kBound)) << i;

  for (const char* local : {"tarn_load_settings", "tarn_list_profiles", "wg_tunnel_status"}) {
    std::promise<tarnwick_app::CommandResult> answer;
    auto answered = answer.get_future();
    dispatcher.dispatch(
        local, "{}", [&answer](tarnwick_app::CommandResult r) { answer.set_value(std::move(r)); });
    ASSERT_EQ(answered.wait_for(kBound), std::future_status::ready) << local;
    const tarnwick_app::CommandResult r = answered.get();
    EXPECT_TRUE(r) << local << ": " << r.error();
  }
  EXPECT_EQ(admin_answered.load(), 0);

  // The server goes away: every waiting call ends, with an error.
  silent.close_all();
  EXPECT_EQ(all_answered.get_future().wait_for(kBound), std::future_status::ready);
  work.reset();
  for (std::thread& t : runtime) t.join();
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

// One command of each method, and where it goes.
struct MethodCase {
  std::string_view method;
  std::string_view command;
  std::string_view args;  // after serverUrl and token
  std::string_view path;
};
constexpr MethodCase kEveryMethod[] = {
    {"GET", "admin_list_users", "", "/admin/users"},
    {"DELETE", "admin_delete_route", R"(,"routeId":9)", "/admin/routes/9"},
    {"POST", "admin_create_user", R"(,"username":"a","password":"b","role":"user")",
     "/admin/users"},
    {"POST", "admin_mfa_setup", "", "/admin/me/mfa/setup"},
    {"PATCH", "admin_update_user", R"(,"userId":"u1","role":"user")", "/admin/users/u1"},
    {"PUT", "admin_set_device_login", R"(,"expiryDays":3)", "/admin/device-login"},
};

// A request that reached the server whose connection then broke is not sent again, whatever
// its method: for a delete or a create that would act twice.
TEST_F(AdminClientTest, ABrokenRequestIsNeverRepeated) {
  const std::string base =
      fmt::format(R"({{"serverUrl":"{}","token":"tok-admin")", server().server_url());
  for (const MethodCase& c : kEveryMethod) {
    SCOPED_TRACE(c.command);
    ASSERT_TRUE(call("admin_list_users", base + "}"));  // a warm connection to reuse
    server().clear();
    server().script_any(json::array{json::object{{"reset", "before"}}});
    EXPECT_EQ(outcome(call(c.command, base + std::string(c.args) + "}")),
              "error: the connection to the server at " +
                  tarnwick_core::tls::server_of(server().server_url()) +
                  " broke off - the request may have reached it");
    const auto seen = server().requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, c.method);
  }
}

// A kept-alive connection the server closed after its last answer is not used again: the
// next request goes out once, on a new connection, and succeeds.
TEST_F(AdminClientTest, AfterTheServerClosedAKeptConnectionTheNextRequestGoesOutOnce) {
  const std::string base =
      fmt::format(R"({{"serverUrl":"{}","token":"tok-admin")", server().server_url());
  for (const MethodCase& c : kEveryMethod) {
    SCOPED_TRACE(c.command);
    const int closed_before = server().closed_connections();
    server().script_any(
        json::array{json::object{{"status", 200}, {"body", "[]"}, {"close", "after"}}});
    ASSERT_EQ(outcome(call("admin_list_users", base + "}")), "[]");
    // The close is the server's own step after its answer: wait until it has been made.
    for (int i = 0; i < 500 && server().closed_connections() == closed_before; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(server().closed_connections(), closed_before + 1);
    server().clear();
    const tarnwick_app::CommandResult r = call(c.command, base + std::string(c.args) + "}");
    EXPECT_TRUE(r) << r.error();
    const auto seen = server().requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, c.method);
    EXPECT_EQ(seen[0].target, c.path);
  }
}

TEST_F(AdminClientTest, ARequestThatOutlivesItsLimitFails) {
  server().script_any(json::array{json::object{{"status", 200}, {"body", "[]"}, {"delay", 3}}});
  AdminRequest request{.method = Method::kGet,
                       .url = server().server_url() + "/admin/users",
                       .bearer = "tok-admin",
                       .limit = std::chrono::milliseconds(300)};
  const std::string url = request.url;
  Result<AdminReply> r = run_to_end(ioc_, send_admin_request(std::move(request)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "the server at " + tarnwick_core::tls::server_of(url) + " did not answer in time");
}

// Only silence ends a transfer without a limit of its own, never slowness: a body arriving a
// byte at a time with pauses longer than a second (a rate below one byte a second) is read
// to its end, and a server that stops sending is given up after the silence limit. Running
// out of time after the reply's head arrived reads as the time-out it is, never as a body
// that could not be decoded.
TEST_F(AdminClientTest, SlownessIsWaitedForAndSilenceIsGivenUp) {
  constexpr auto kSilence = std::chrono::milliseconds(1500);
  constexpr auto kGap = std::chrono::milliseconds(1100);
  constexpr std::string_view kHead =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 4\r\n\r\n";
  struct Case {
    std::string_view name;
    std::vector<std::string_view> pieces;  // sent kGap apart after the head
    std::optional<std::chrono::milliseconds> limit;
    bool ok;
  };
  const Case cases[] = {
      {"a byte now and then", {"[", " ", " ", "]"}, std::nullopt, true},
      {"a server that goes silent", {"["}, std::nullopt, false},
      {"a limit that runs out after the head", {"["}, std::chrono::milliseconds(800), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SilentServer server;
    AdminRequest request = http_get(server.url() + "/admin/users");
    request.limit = c.limit;
    request.silence_limit = kSilence;
    const std::string url = request.url;
    auto serving = std::async(std::launch::async, [&] {
      ASSERT_TRUE(server.take_request(std::chrono::seconds(30)));
      server.send(kHead);
      for (std::size_t i = 0; i < c.pieces.size(); ++i) {
        if (i > 0) std::this_thread::sleep_for(kGap);
        server.send(c.pieces[i]);
      }
    });
    Result<AdminReply> r = run_to_end(ioc_, send_admin_request(std::move(request)));
    serving.get();
    if (c.ok) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(r->body, "[  ]");
      EXPECT_TRUE(r->body_complete);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(),
                "the server at " + tarnwick_core::tls::server_of(url) + " did not answer in time");
    }
  }
}

// A large body sent to a server that takes it slowly, 4 KiB every 0.3 s: the kernel takes the
// whole body into the socket at once and libcurl's count of it stands still, yet it moves on
// to the server all along, so the request runs to its answer however long past the silence
// limit that takes.
TEST_F(AdminClientTest, AnUploadTheServerReadsSlowlyIsStillMoving) {
  constexpr auto kSilence = std::chrono::milliseconds(1500);
  constexpr std::size_t kBody = 64 * 1024;
  constexpr std::size_t kRead = 4096;
  constexpr auto kReadGap = std::chrono::milliseconds(300);
  std::uint16_t port = 0;
  const int listener = loopback_listener(4, port);
  ASSERT_GE(listener, 0);
  // A small window, so the body waits in the client's socket rather than in the server's.
  const int small = static_cast<int>(kRead);
  ASSERT_EQ(::setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);

  std::atomic<std::size_t> body_read = 0;
  auto serving = std::async(std::launch::async, [&] {
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, 30'000) != 1) return;
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    std::string head;
    char buf[kRead];
    std::size_t got = 0;
    while (got < kBody) {
      std::this_thread::sleep_for(kReadGap);
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      std::string_view piece(buf, static_cast<std::size_t>(n));
      if (head.find("\r\n\r\n") == std::string::npos) {
        head.append(piece);
        const auto end = head.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        got = head.size() - (end + 4);
      } else {
        got += piece.size();
      }
      body_read = got;
    }
    constexpr std::string_view kAnswer =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n[]";
    (void)::write(fd, kAnswer.data(), kAnswer.size());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ::close(fd);
  });

  AdminRequest request = http_post(fmt::format("http://127.0.0.1:{}/admin/users", port));
  request.json_body = "\"" + std::string(kBody - 2, 'x') + "\"";
  request.silence_limit = kSilence;
  const auto began = std::chrono::steady_clock::now();
  Result<AdminReply> r = run_to_end(ioc_, send_admin_request(std::move(request)));
  const auto took = std::chrono::steady_clock::now() - began;
  serving.get();
  ::close(listener);
  ASSERT_TRUE(r) << r.error() << " after " << body_read.load() << " bytes";
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "[]");
  EXPECT_EQ(body_read.load(), kBody);
  // Long enough that counting only what libcurl handed over would have cut it off.
  EXPECT_GT(took, 2 * kSilence);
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
