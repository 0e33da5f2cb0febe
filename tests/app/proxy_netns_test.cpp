// The program behind a company proxy, with real proxies from Debian in a network namespace of
// the test's own: tinyproxy, which tunnels https:// requests with CONNECT, and dante, a SOCKS5
// proxy. The admin API and the coordination server (doubles) serve TLS with a private CA that
// only SSL_CERT_FILE names. The proxies look the server's name up in the machine's hosts file;
// the program in its own.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "admin_client/http_client.hpp"
#include "admin_commands/admin_commands.hpp"
#include "app/command_fixture.hpp"
#include "config/log.hpp"
#include "enrolment/enrolment_commands.hpp"
#include "support/coord_server.hpp"
#include "support/coro.hpp"
#include "support/delayed_path.hpp"
#include "support/double_process.hpp"
#include "support/keyring.hpp"
#include "support/local_helper.hpp"
#include "support/netns.hpp"
#include "support/ns_io.hpp"
#include "support/real_proxies.hpp"
#include "support/silent_listener.hpp"
#include "tls/http_client.hpp"

namespace tarnwick_app {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
namespace tc = tarnwick_core;

// Only a broken run waits this long.
constexpr auto kBound = std::chrono::seconds(40);

constexpr int kTinyproxyPort = 3128;
constexpr int kDantePort = 1080;
constexpr int kClosedPort = 3999;  // nothing listens there
// Ports of the namespace where nothing listens: tinyproxy tunnels to the first, dante's rules
// refuse the second.
constexpr int kDeadServerPort = 8;
constexpr int kForbiddenPort = 9;

using tarnwick_test::optional_of;

// The proxy variables this test sets, gone when it ends whatever the outcome.
struct ProxyVariables {
  ProxyVariables() { clear(); }
  ~ProxyVariables() { clear(); }
  static void clear() {
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                             "no_proxy", "NO_PROXY"})
      ::unsetenv(name);
  }
  static void use(const char* name, const std::string& value) {
    clear();
    ::setenv(name, value.c_str(), 1);
  }
};

// One namespace with the two servers, both proxies and the program's side.
class ProxyLab {
 public:
  ProxyLab() {
    if (!path.failure().empty()) {
      failure_ = path.failure();
      return;
    }
    ca = tarnwick_test::make_test_ca((path.dir() / "tls").string(), {"localhost", "127.0.0.1"});
    ::setenv("SSL_CERT_FILE", ca.ca_file.c_str(), 1);

    const json::value admin = ready(path.start(
        {tarnwick_test::kDoublePython, std::string(TARNWICK_DOUBLES_DIR) + "/admin_server.py",
         "--host", "127.0.0.1", "--port", "0", "--control-port", "0", "--cert", ca.cert_file,
         "--key", ca.key_file, "--exit-on-stdin-eof"}));
    if (!admin.is_object()) {
      failure_ = "the admin double did not start";
      return;
    }
    admin_port = static_cast<int>(admin.at("port").to_number<int>());
    admin_control = static_cast<int>(admin.at("control_port").to_number<int>());

    const std::string devices = (path.dir() / "devices.json").string();
    std::ofstream(devices) << "[]";
    const json::value coord = ready(path.start(
        {tarnwick_test::kDoublePython, std::string(TARNWICK_DOUBLES_DIR) + "/coord_server.py",
         "--devices", devices, "--exit-on-stdin-eof", "--setup-key", "sk-join", "--cert",
         ca.cert_file, "--key", ca.key_file}));
    if (!coord.is_object()) {
      failure_ = "the coordination double did not start";
      return;
    }
    coord_port = static_cast<int>(coord.at("ws_port").to_number<int>());

    http_proxy = tarnwick_test::RealProxy::tinyproxy(path.ns(), path.dir(), kTinyproxyPort,
                                                     {admin_port, coord_port, kDeadServerPort});
    if (!http_proxy->failure().empty()) {
      failure_ = http_proxy->failure();
      return;
    }
    socks_proxy =
        tarnwick_test::RealProxy::dante(path.ns(), path.dir(), kDantePort, kForbiddenPort);
    if (!socks_proxy->failure().empty()) {
      failure_ = socks_proxy->failure();
      return;
    }

    const auto hosts = path.dir() / "hosts";
    std::ofstream(hosts) << "127.0.0.1 localhost\n";
    io.emplace(path.ns(), path.resolv_conf(), hosts);
    if (!io->entered()) {
      failure_ = "could not enter the namespace";
      return;
    }
    helper.emplace();
    ctx.emplace(CommandContext{helper->link(), io->roles(), path.dir() / "config", shell});
  }

  const std::string& failure() const { return failure_; }

  std::string admin_url() const { return fmt::format("https://localhost:{}", admin_port); }
  std::string coord_url() const { return fmt::format("https://localhost:{}", coord_port); }

  CommandResult call(CommandTable table, std::string_view name, const std::string& args) {
    for (const auto& e : table) {
      if (e.name != name) continue;
      auto future = io->spawn(optional_of(e.handler(*ctx, args)));
      if (future.wait_for(kBound) != std::future_status::ready) return tc::fail("no answer");
      return std::move(*future.get());
    }
    return tc::fail("no command {}", name);
  }

  // One request of the admin client, and of the coordination client, to `url`; each answers
  // its status, or its error text.
  std::string admin_get(std::string url,
                        std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    admin::AdminRequest request = admin::http_get(std::move(url));
    request.bearer = "tok-admin";
    request.limit = limit;
    auto answer = io->spawn(optional_of(admin::send_admin_request(std::move(request))));
    if (answer.wait_for(kBound) != std::future_status::ready) return "no answer";
    const auto r = *answer.get();
    return r ? std::to_string(r->status) : r.error();
  }
  std::string coord_post(std::string url,
                         std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto post = [limit](std::string to) -> asio::awaitable<std::string> {
      tc::tls::HttpRequest request;
      request.method = "POST";
      request.url = std::move(to);
      request.body = "{}";
      request.timeout = limit;
      auto client = tc::tls::coordination_http_client();
      auto sent = co_await client->send(std::move(request));
      co_return sent ? std::to_string(sent->status) : sent.error();
    };
    auto answer = io->spawn(post(std::move(url)));
    if (answer.wait_for(kBound) != std::future_status::ready) return "no answer";
    return answer.get();
  }

  // A listener in the namespace that never answers.
  std::shared_ptr<tarnwick_test::SilentListener> silent(tarnwick_test::SilentListener::Mode mode) {
    const auto make = [mode]() -> asio::awaitable<std::shared_ptr<tarnwick_test::SilentListener>> {
      co_return std::make_shared<tarnwick_test::SilentListener>(mode);
    };
    return io->run(make());
  }

  // The requests the admin double has seen with this method and path.
  int admin_requests(std::string_view method, std::string_view target) {
    const tarnwick_test::ControlReply reply = tarnwick_test::control_request(
        path.ns(), "127.0.0.1", admin_control, "GET", "/control/requests", "");
    int n = 0;
    for (const json::value& r : reply.body.at("requests").as_array())
      n += r.at("method").as_string() == method && r.at("target").as_string() == target ? 1 : 0;
    return n;
  }
  void script_admin(const json::array& replies) {
    (void)tarnwick_test::control_request(
        path.ns(), "127.0.0.1", admin_control, "POST", "/control/script",
        json::serialize(
            json::object{{"method", "GET"}, {"path", "/admin/users"}, {"responses", replies}}));
  }

  tarnwick_test::DelayedPath path;
  tarnwick_test::TestCa ca;
  int admin_port = 0;
  int admin_control = 0;
  int coord_port = 0;
  std::unique_ptr<tarnwick_test::RealProxy> http_proxy;
  std::unique_ptr<tarnwick_test::RealProxy> socks_proxy;
  ProxyVariables variables;
  std::optional<tarnwick_test::NsIo> io;
  std::optional<tarnwick_test::LocalHelper> helper;
  tarnwick_test::RecordingShell shell;
  std::optional<CommandContext> ctx;

 private:
  static json::value ready(const std::string& line) {
    boost::system::error_code ec;
    json::value v = json::parse(line, ec);
    return ec ? json::value() : v;
  }
  std::string failure_;
};

std::string outcome(const CommandResult& r) {
  return r ? *r : "error: " + r.error();
}

// The admin console's list of users, then an enrolment as `device` and the device's sign-in,
// each as the page calls them.
void list_enrol_and_sign_in(ProxyLab& lab, const std::string& device) {
  const std::string listed = outcome(lab.call(
      admin_commands(), "admin_list_users",
      json::serialize(json::object{{"serverUrl", lab.admin_url()}, {"token", "tok-admin"}})));
  EXPECT_TRUE(listed.starts_with("[")) << listed;
  const CommandResult enrolled = lab.call(
      enrolment_commands(), "wg_enroll",
      json::serialize(json::object{
          {"serverUrl", lab.coord_url()}, {"setupKey", "sk-join"}, {"deviceName", device}}));
  EXPECT_TRUE(enrolled) << enrolled.error();
  const CommandResult signed_in = lab.call(enrolment_commands(), "wg_device_sign_in", "{}");
  EXPECT_TRUE(signed_in) << signed_in.error();
}

// An admin call, an enrolment and the device's sign-in, each through every variable that
// names a proxy for https:// servers; the proxy saw each tunnel, and the admin server each
// call once. Then the rule that a request goes out at most once still holds through the
// tunnel: a kept connection the server drops after taking a request is not used again for it.
TEST(ProxyNetns, AdminCallsEnrolmentAndSignInGoThroughAConnectProxy) {
  TARNWICK_REQUIRE_NETNS();
  TARNWICK_REQUIRE_KEYRING();
  ProxyLab lab;
  ASSERT_EQ(lab.failure(), "");
  const std::string proxy = fmt::format("http://127.0.0.1:{}", kTinyproxyPort);
  int calls = 0;
  for (const char* variable : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    SCOPED_TRACE(variable);
    ProxyVariables::use(variable, proxy);
    list_enrol_and_sign_in(lab, variable);
    ++calls;
  }
  EXPECT_EQ(lab.admin_requests("GET", "/admin/users"), calls);
  const std::string log = lab.http_proxy->log();
  EXPECT_NE(log.find(fmt::format("CONNECT localhost:{}", lab.admin_port)), std::string::npos)
      << log;
  EXPECT_NE(log.find(fmt::format("CONNECT localhost:{}", lab.coord_port)), std::string::npos)
      << log;

  // The first call keeps its tunnelled connection; the second is answered with a reset the
  // proxy passes on as the tunnel's end.
  ProxyVariables::use("https_proxy", proxy);
  lab.script_admin(json::array{json::object{{"status", 200}, {"json", json::array{}}},
                               json::object{{"reset", "before"}}});
  const std::string users = lab.admin_url() + "/admin/users";
  EXPECT_EQ(lab.admin_get(users), "200");
  EXPECT_EQ(lab.admin_get(users),
            fmt::format("the connection to the server at localhost:{} broke off - the request "
                        "may have reached it",
                        lab.admin_port));
  EXPECT_EQ(lab.admin_requests("GET", "/admin/users"), calls + 2);
}

// The same through dante, with the server's name resolved by the proxy (socks5h) and by the
// program (socks5).
TEST(ProxyNetns, AdminCallsAndEnrolmentGoThroughASocksProxy) {
  TARNWICK_REQUIRE_NETNS();
  TARNWICK_REQUIRE_KEYRING();
  ProxyLab lab;
  ASSERT_EQ(lab.failure(), "");
  for (const char* scheme : {"socks5h", "socks5"}) {
    SCOPED_TRACE(scheme);
    ProxyVariables::use("all_proxy", fmt::format("{}://127.0.0.1:{}", scheme, kDantePort));
    list_enrol_and_sign_in(lab, scheme);
  }
  EXPECT_EQ(lab.admin_requests("GET", "/admin/users"), 2);
}

// What the person reads when the proxy is the one that failed: the proxy named, with what it
// said, never the server blamed and never "the request may have reached it". The admin client
// and the coordination client read alike.
TEST(ProxyNetns, FailuresAtTheProxyNameTheProxy) {
  TARNWICK_REQUIRE_NETNS();
  ProxyLab lab;
  ASSERT_EQ(lab.failure(), "");
  const std::string tinyproxy = fmt::format("127.0.0.1:{}", kTinyproxyPort);
  const std::string dante = fmt::format("127.0.0.1:{}", kDantePort);
  const std::string admin = fmt::format("localhost:{}", lab.admin_port);
  const std::string dead = fmt::format("localhost:{}", kDeadServerPort);
  const std::string forbidden = fmt::format("localhost:{}", kForbiddenPort);
  struct Case {
    std::string proxy;   // for all_proxy
    std::string server;  // host:port of an https:// URL
    std::string expected;
  };
  const Case cases[] = {
      {fmt::format("http://127.0.0.1:{}", kClosedPort), admin,
       fmt::format("could not reach the proxy at 127.0.0.1:{}: nothing answers there",
                   kClosedPort)},
      {fmt::format("socks5h://127.0.0.1:{}", kClosedPort), admin,
       fmt::format("could not reach the proxy at 127.0.0.1:{}: nothing answers there",
                   kClosedPort)},
      // Not a port tinyproxy tunnels to.
      {"http://" + tinyproxy, forbidden,
       fmt::format("the proxy at {} refused the connection to {} (403 Forbidden)", tinyproxy,
                   forbidden)},
      // Tunnelled, but nothing answers the proxy there.
      {"http://" + tinyproxy, dead,
       fmt::format("the proxy at {} refused the connection to {} (500 Internal Server Error)",
                   tinyproxy, dead)},
      {"socks5h://" + dante, forbidden,
       fmt::format("the proxy at {} refused the connection to {}: its rules do not allow it", dante,
                   forbidden)},
      {"socks5://" + dante, dead,
       fmt::format("the proxy at {} could not reach the server at {}: nothing answers there", dante,
                   dead)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.proxy + " to " + c.server);
    ProxyVariables::use("all_proxy", c.proxy);
    EXPECT_EQ(lab.admin_get(fmt::format("https://{}/admin/users", c.server)), c.expected);
    EXPECT_EQ(lab.coord_post(fmt::format("https://{}/enroll", c.server)), c.expected);
  }
  EXPECT_EQ(lab.admin_requests("GET", "/admin/users"), 0);
}

// A proxy that never connects or never answers ends at the request's own limit, and says
// which: the connect to the proxy, the proxy's answer to CONNECT, or the way through a SOCKS
// proxy.
TEST(ProxyNetns, AProxyThatNeverAnswersIsNamedAtTheRequestsLimit) {
  TARNWICK_REQUIRE_NETNS();
  ProxyLab lab;
  ASSERT_EQ(lab.failure(), "");
  using Mode = tarnwick_test::SilentListener::Mode;
  const auto unconnectable = lab.silent(Mode::full);
  const auto mute = lab.silent(Mode::accepts);
  const std::string full = fmt::format("127.0.0.1:{}", unconnectable->port());
  const std::string accepts = fmt::format("127.0.0.1:{}", mute->port());
  const std::string admin = fmt::format("localhost:{}", lab.admin_port);
  const struct {
    std::string proxy;
    std::string expected;
  } cases[] = {
      {"http://" + full, fmt::format("could not connect to the proxy at {} in time", full)},
      {"http://" + accepts, fmt::format("the proxy at {} did not answer in time", accepts)},
      {"socks5h://" + accepts,
       fmt::format("could not connect to the server at {} through the proxy at {} in time", admin,
                   accepts)},
  };
  constexpr auto kLimit = std::chrono::milliseconds(400);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proxy);
    ProxyVariables::use("https_proxy", c.proxy);
    EXPECT_EQ(lab.admin_get(fmt::format("https://{}/admin/users", admin), kLimit), c.expected);
    EXPECT_EQ(lab.coord_post(fmt::format("https://{}/enroll", admin), kLimit), c.expected);
  }
}

// Proxies of the test's own beside the lab's: tinyproxy asking for credentials and filtering
// a host, HTTPS proxies (socat's TLS in front of the lab's tinyproxy) with a certificate of an
// unknown CA, of another name and a good one, and one that reads a request and closes.
constexpr int kGuardedPort = 3129;
constexpr int kClosingPort = 3130;
constexpr int kUnknownCaPort = 3443;
constexpr int kOtherNamePort = 3444;
constexpr int kGoodTlsPort = 3445;
constexpr const char* kPassword = "s3cret-pw";

// Every failure at a proxy, through an http:// and an https:// server, for an admin call and
// an enrolment: the text names the proxy and what it did, never the server, never with
// markup, never with the password of the proxy's URL.
TEST(ProxyNetns, EveryFailureAtAProxyNamesTheProxyWithoutMarkupOrPassword) {
  TARNWICK_REQUIRE_NETNS();
  ProxyLab lab;
  ASSERT_EQ(lab.failure(), "");
  const std::string ns = lab.path.ns();
  const std::filesystem::path dir = lab.path.dir();
  const auto filter = dir / "filter";
  std::ofstream(filter) << "blocked.test\n";
  using tarnwick_test::RealProxy;
  const auto guarded = RealProxy::tinyproxy(
      ns, dir, kGuardedPort, {lab.admin_port, lab.coord_port, kDeadServerPort, 443},
      fmt::format("BasicAuth alice {}\nFilter \"{}\"\n", kPassword, filter.string()));
  ASSERT_EQ(guarded->failure(), "");
  const auto unknown_ca = tarnwick_test::make_test_ca((dir / "unknown").string(), {"127.0.0.1"});
  const auto other_name = tarnwick_test::make_test_ca((dir / "other").string(), {"other.test"});
  const auto bundle = dir / "bundle.pem";
  {
    std::ofstream out(bundle);
    out << std::ifstream(lab.ca.ca_file).rdbuf() << std::ifstream(other_name.ca_file).rdbuf();
  }
  ::setenv("SSL_CERT_FILE", bundle.c_str(), 1);
  std::vector<std::unique_ptr<RealProxy>> fronts;
  fronts.push_back(RealProxy::tls_front(ns, dir, kUnknownCaPort, kTinyproxyPort,
                                        unknown_ca.cert_file, unknown_ca.key_file));
  fronts.push_back(RealProxy::tls_front(ns, dir, kOtherNamePort, kTinyproxyPort,
                                        other_name.cert_file, other_name.key_file));
  fronts.push_back(RealProxy::tls_front(ns, dir, kGoodTlsPort, kTinyproxyPort, lab.ca.cert_file,
                                        lab.ca.key_file));
  fronts.push_back(RealProxy::closing(ns, dir, kClosingPort));
  for (const auto& front : fronts) ASSERT_EQ(front->failure(), "");
  const auto mute = lab.silent(tarnwick_test::SilentListener::Mode::accepts);

  const std::string dead = fmt::format("localhost:{}", kDeadServerPort);
  const std::string admin = fmt::format("https://localhost:{}", lab.admin_port);
  const std::string guarded_at = fmt::format("127.0.0.1:{}", kGuardedPort);
  const std::string guarded_url = fmt::format("http://alice:{}@{}", kPassword, guarded_at);
  const std::string closing_at = fmt::format("127.0.0.1:{}", kClosingPort);
  const std::string mute_at = fmt::format("127.0.0.1:{}", mute->port());
  const std::string dante = fmt::format("127.0.0.1:{}", kDantePort);
  const auto tls_at = [](int port) { return fmt::format("127.0.0.1:{}", port); };
  const std::string asks = fmt::format(
      "the proxy at {} asks for credentials (407 Proxy Authentication Required)", guarded_at);
  const std::string refused =
      fmt::format("the proxy at {} refused the credentials given for it", guarded_at);
  const auto unknown = [&](int port) {
    return fmt::format(
        "could not reach the proxy at {} securely: its certificate is signed by an "
        "unknown authority",
        tls_at(port));
  };
  const std::string another_name =
      fmt::format("could not reach the proxy at {} securely: its certificate is for another name",
                  tls_at(kOtherNamePort));
  // tinyproxy's own page for a server it cannot reach carries no Via, as a server's page
  // passed on by a proxy that adds none: the server is named, the proxy beside it.
  const auto unable = [&dead](const std::string& at) {
    return fmt::format(
        "the server at {} answered 500 Internal Server Error through the proxy at {}: Unable to "
        "connect",
        dead, at);
  };
  struct Case {
    std::string what;
    std::string proxy;  // for all_proxy
    std::string http_server, http_expected;
    std::string https_server, https_expected;
    bool waits = false;  // ends at the request's limit
  };
  const Case cases[] = {
      {"no credentials", "http://" + guarded_at, "http://" + dead, asks, admin, asks},
      // tinyproxy refuses wrong credentials for a request it forwards with a 401 that carries
      // WWW-Authenticate and no Via, as a server's sign-in wall: nothing says it is the proxy's.
      {"wrong credentials", fmt::format("http://alice:wrong-{}@{}", kPassword, guarded_at),
       "http://" + dead,
       fmt::format("the server at {} answered 401 Unauthorized through the proxy at {}: "
                   "Unauthorized",
                   dead, guarded_at),
       admin, refused},
      {"a filtered host", guarded_url, "http://blocked.test",
       fmt::format("the server at blocked.test:80 answered 403 Forbidden through the proxy at {}: "
                   "Filtered",
                   guarded_at),
       "https://blocked.test",
       fmt::format("the proxy at {} refused the connection to blocked.test:443 (403 Forbidden)",
                   guarded_at)},
      {"a server down behind it", guarded_url, "http://" + dead, unable(guarded_at),
       "https://" + dead,
       fmt::format("the proxy at {} refused the connection to {} (500 Internal Server Error)",
                   guarded_at, dead)},
      {"a proxy that never answers", "http://" + mute_at, "http://" + dead,
       fmt::format("no answer through the proxy at {} from the server at {} in time", mute_at,
                   dead),
       admin, fmt::format("the proxy at {} did not answer in time", mute_at), true},
      {"a proxy that reads and closes", "http://" + closing_at, "http://" + dead,
       fmt::format("the proxy at {} closed the connection without answering - the request may "
                   "have reached the server at {}",
                   closing_at, dead),
       admin, fmt::format("the proxy at {} closed the connection without answering", closing_at)},
      {"an HTTPS proxy of an unknown CA", "https://" + tls_at(kUnknownCaPort), "http://" + dead,
       unknown(kUnknownCaPort), admin, unknown(kUnknownCaPort)},
      {"an HTTPS proxy of another name", "https://" + tls_at(kOtherNamePort), "http://" + dead,
       another_name, admin, another_name},
      {"a good HTTPS proxy", "https://" + tls_at(kGoodTlsPort), "http://" + dead,
       unable(tls_at(kGoodTlsPort)), admin, "200"},
      {"socks:// is SOCKS4", "socks://" + dante, "http://" + dead,
       fmt::format("the proxy at {} refused the connection to {}", dante, dead), admin, "200"},
      {"a scheme that is no proxy's", fmt::format("ftp://alice:{}@{}", kPassword, guarded_at),
       "http://" + dead,
       "all_proxy names a proxy of the scheme 'ftp', which is not one for proxies (http, https, "
       "socks, socks4, socks4a, socks5, socks5h)",
       admin,
       "all_proxy names a proxy of the scheme 'ftp', which is not one for proxies (http, https, "
       "socks, socks4, socks4a, socks5, socks5h)"},
      {"a proxy URL that does not parse", fmt::format("http://alice@{}@{}", kPassword, guarded_at),
       "http://" + dead,
       "the proxy variable all_proxy cannot be used: its host is not a valid name or address",
       admin,
       "the proxy variable all_proxy cannot be used: its host is not a valid name or address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::chrono::milliseconds limit(c.waits ? 400 : 10'000);
    ProxyVariables::use("all_proxy", c.proxy);
    for (const auto& [server, expected] :
         {std::pair{c.http_server, c.http_expected}, std::pair{c.https_server, c.https_expected}}) {
      SCOPED_TRACE(server);
      const std::string called = lab.admin_get(server + "/admin/users", limit);
      const std::string enrolled =
          lab.coord_post((server == admin ? lab.coord_url() : server) + "/enroll", limit);
      EXPECT_EQ(called, expected);
      // The enrolment double answers a request without a setup key with 403.
      EXPECT_EQ(enrolled, expected == "200" ? "403" : expected);
      for (const std::string& text : {called, enrolled}) {
        EXPECT_EQ(text.find('<'), std::string::npos) << text;
        EXPECT_EQ(text.find(kPassword), std::string::npos) << text;
      }
    }
  }
  // The right credentials: through to the server.
  ProxyVariables::use("all_proxy", guarded_url);
  EXPECT_EQ(lab.admin_get(admin + "/admin/users"), "200");
  EXPECT_EQ(lab.coord_post(fmt::format("https://localhost:{}/enroll", lab.coord_port)), "403");
}

// The Via-less forwarding proxy of tests/doubles in the lab's namespace, with its arguments.
int start_proxy_double(ProxyLab& lab, std::vector<std::string> more = {}) {
  std::vector<std::string> argv{tarnwick_test::kDoublePython,
                                std::string(TARNWICK_DOUBLES_DIR) + "/http_proxy.py", "127.0.0.1",
                                "--map", "localhost=127.0.0.1"};
  argv.insert(argv.end(), more.begin(), more.end());
  boost::system::error_code ec;
  const json::value ready = json::parse(lab.path.start(argv), ec);
  return ec || !ready.is_object() ? 0 : static_cast<int>(ready.at("port").to_number<int>());
}

// Through tinyproxy (which puts Via on what it passes on) and through a proxy that adds no
// Via, a server's own error answers to an http:// request are told as the server's, the proxy
// beside them: a text, a front server's 502 page and its 401 sign-in wall. Only a 407, or a
// 401 that carries Proxy-Authenticate, is put on the proxy; and a tunnel the proxy opened
// ("200" to CONNECT) that closes or stays silent names both.
TEST(ProxyNetns, AServersAnswerThroughAProxyIsTheServersWithTheProxyBeside) {
  TARNWICK_REQUIRE_NETNS();
  ProxyLab lab;
  ASSERT_EQ(lab.failure(), "");
  boost::system::error_code ec;
  const json::value plain = json::parse(
      lab.path.start({tarnwick_test::kDoublePython,
                      std::string(TARNWICK_DOUBLES_DIR) + "/admin_server.py", "--host", "127.0.0.1",
                      "--port", "0", "--control-port", "0", "--exit-on-stdin-eof"}),
      ec);
  ASSERT_TRUE(!ec && plain.is_object());
  const int plain_port = static_cast<int>(plain.at("port").to_number<int>());
  const int plain_control = static_cast<int>(plain.at("control_port").to_number<int>());
  const int via_less = start_proxy_double(lab);
  const int refusing = start_proxy_double(lab, {"--refuse", "401"});
  const int closing = start_proxy_double(lab, {"--tunnel", "close"});
  const int silent = start_proxy_double(lab, {"--tunnel", "silent"});
  for (const int port : {via_less, refusing, closing, silent}) ASSERT_NE(port, 0);

  const json::array replies{
      json::object{{"status", 404}, {"body", "not found"}, {"content_type", "text/plain"}},
      json::object{{"status", 502},
                   {"body",
                    "<html><head><title>502 Bad Gateway</title></head><body><h1>Bad "
                    "Gateway</h1></body></html>"},
                   {"content_type", "text/html"}},
      json::object{{"status", 401},
                   {"body", "<html><title>Sign in</title></html>"},
                   {"content_type", "text/html"},
                   {"headers", json::object{{"WWW-Authenticate", "Basic realm=\"front\""}}}},
  };
  const std::string server = fmt::format("localhost:{}", plain_port);
  const std::string users = fmt::format("http://{}/admin/users", server);
  for (const int proxy : {kTinyproxyPort, via_less}) {
    const std::string at = fmt::format("127.0.0.1:{}", proxy);
    SCOPED_TRACE(at);
    ProxyVariables::use("http_proxy", "http://" + at);
    (void)tarnwick_test::control_request(
        lab.path.ns(), "127.0.0.1", plain_control, "POST", "/control/script",
        json::serialize(
            json::object{{"method", "GET"}, {"path", "/admin/users"}, {"responses", replies}}));
    const auto through = [&](const char* status, const char* gist) {
      return fmt::format("the server at {} answered {} through the proxy at {}: {}", server, status,
                         at, gist);
    };
    EXPECT_EQ(lab.admin_get(users), through("404 Not Found", "not found"));
    EXPECT_EQ(lab.admin_get(users), through("502 Bad Gateway", "Bad Gateway"));
    EXPECT_EQ(lab.admin_get(users), through("401 Unauthorized", "Sign in"));
  }

  const std::string refusing_at = fmt::format("127.0.0.1:{}", refusing);
  ProxyVariables::use("http_proxy", "http://" + refusing_at);
  const std::string asks =
      fmt::format("the proxy at {} asks for credentials (401 Unauthorized)", refusing_at);
  EXPECT_EQ(lab.admin_get(users), asks);
  EXPECT_EQ(lab.coord_post(fmt::format("http://{}/enroll", server)), asks);

  const std::string admin = fmt::format("localhost:{}", lab.admin_port);
  const std::string closing_at = fmt::format("127.0.0.1:{}", closing);
  const std::string silent_at = fmt::format("127.0.0.1:{}", silent);
  const std::string closed = fmt::format(
      "could not reach the server at {} through the proxy at {}, which closed the tunnel before "
      "the server answered",
      admin, closing_at);
  ProxyVariables::use("https_proxy", "http://" + closing_at);
  EXPECT_EQ(lab.admin_get(fmt::format("https://{}/admin/users", admin)), closed);
  EXPECT_EQ(lab.coord_post(fmt::format("https://{}/enroll", admin)), closed);
  ProxyVariables::use("https_proxy", "http://" + silent_at);
  const std::string waited = fmt::format(
      "could not connect to the server at {} in time through the proxy at {}, which opened the "
      "tunnel but passed no answer back",
      admin, silent_at);
  constexpr auto kLimit = std::chrono::milliseconds(400);
  EXPECT_EQ(lab.admin_get(fmt::format("https://{}/admin/users", admin), kLimit), waited);
  EXPECT_EQ(lab.coord_post(fmt::format("https://{}/enroll", admin), kLimit), waited);
  EXPECT_EQ(lab.admin_requests("GET", "/admin/users"), 0);
}

// Every failed enrolment, sign-in and admin call through a proxy that asks for credentials
// leaves one line in the program's log (the real file): its time, what failed, the server, and
// the text the page showed; never the proxy's password, the setup key, the user's password or
// the token. Before, none of them left any line.
TEST(ProxyNetns, EveryFailedEnrolmentSignInAndAdminCallIsLoggedWithItsTimeAndNoSecret) {
  TARNWICK_REQUIRE_NETNS();
  TARNWICK_REQUIRE_KEYRING();
  ProxyLab lab;
  ASSERT_EQ(lab.failure(), "");
  const std::string guarded_at = fmt::format("127.0.0.1:{}", kGuardedPort);
  const auto guarded = tarnwick_test::RealProxy::tinyproxy(
      lab.path.ns(), lab.path.dir(), kGuardedPort, {lab.admin_port, lab.coord_port},
      fmt::format("BasicAuth alice {}\n", kPassword));
  ASSERT_EQ(guarded->failure(), "");
  const auto log = lab.path.dir() / "tarnwick.log";
  tc::start_logging_at(log);

  // Enrolled through the proxy with its credentials, so that the sign-in has a device.
  ProxyVariables::use("all_proxy", fmt::format("http://alice:{}@{}", kPassword, guarded_at));
  const std::string enrol = json::serialize(json::object{
      {"serverUrl", lab.coord_url()}, {"setupKey", "sk-join"}, {"deviceName", "laptop"}});
  const CommandResult enrolled = lab.call(enrolment_commands(), "wg_enroll", enrol);
  ASSERT_TRUE(enrolled) << enrolled.error();

  const struct {
    const char* what;  // the start of its line
    CommandTable table;
    const char* name;
    std::string args;
  } calls[] = {
      {"[tarnwick] enrolment at ", enrolment_commands(), "wg_enroll", enrol},
      {"[tarnwick] device sign-in failed: ", enrolment_commands(), "wg_device_sign_in",
       R"({"username":"ann","password":"ann-pw-77"})"},
      {"[tarnwick] admin sign-in at ", admin_commands(), "admin_login",
       json::serialize(json::object{
           {"serverUrl", lab.admin_url()}, {"username", "admin"}, {"password", "admin-pw-77"}})},
      {"[tarnwick] admin call admin_list_users at ", admin_commands(), "admin_list_users",
       json::serialize(json::object{{"serverUrl", lab.admin_url()}, {"token", "tok-admin"}})},
  };
  std::vector<std::string> expected;
  for (const std::string& proxy :
       {"http://" + guarded_at, fmt::format("http://alice:wrong-{}@{}", kPassword, guarded_at)}) {
    SCOPED_TRACE(proxy);
    ProxyVariables::use("all_proxy", proxy);
    for (const auto& c : calls) {
      SCOPED_TRACE(c.name);
      const CommandResult r = lab.call(c.table, c.name, c.args);
      ASSERT_FALSE(r.ok());
      EXPECT_NE(r.error().find(guarded_at), std::string::npos) << r.error();
      expected.push_back(std::string(c.what) + "|" + r.error());
    }
  }

  std::vector<std::string> failed;
  std::istringstream lines(tarnwick_test::read_file(log));
  for (std::string line; std::getline(lines, line);) {
    const std::optional<std::string_view> logged = tc::line_after_time(line);
    ASSERT_TRUE(logged.has_value()) << line;
    for (const char* secret : {kPassword, "sk-join", "ann-pw-77", "admin-pw-77", "tok-admin"})
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
    if (logged->find(" failed: ") == std::string_view::npos) continue;
    // "<what> ... failed: <the page's text>"
    const std::size_t text = logged->find(" failed: ") + 9;
    const std::string_view head = logged->substr(0, text);
    std::string what = std::string(head);
    for (const auto& c : calls) {
      if (head.starts_with(c.what)) what = c.what;
    }
    failed.push_back(what + "|" + std::string(logged->substr(text)));
  }
  EXPECT_EQ(failed, expected);
}

// A self-hosted server with a CA of its own, named by SSL_CERT_FILE: the admin client trusts
// it as enrolment does. The file is read again when it changes, and only then.
TEST(ProxyNetns, AdminCallsAndEnrolmentTrustTheCaOfSslCertFile) {
  TARNWICK_REQUIRE_NETNS();
  ProxyLab lab;
  ASSERT_EQ(lab.failure(), "");
  const std::filesystem::path trusted = lab.path.dir() / "trusted.pem";
  const auto replace_trusted = [&](const std::string& from) {
    const auto next = lab.path.dir() / "trusted.pem.next";
    std::filesystem::copy_file(from, next, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::rename(next, trusted);
  };
  ::setenv("SSL_CERT_FILE", trusted.c_str(), 1);
  const std::string users = lab.admin_url() + "/admin/users";
  const std::string enroll = lab.coord_url() + "/enroll";

  // Another CA first: no connection is kept from a refused handshake.
  replace_trusted(tarnwick_test::make_unrelated_ca((lab.path.dir() / "other-ca").string()));
  EXPECT_EQ(lab.admin_get(users), fmt::format("could not reach the server at localhost:{} "
                                              "securely: its certificate is not trusted",
                                              lab.admin_port));
  EXPECT_EQ(lab.coord_post(enroll), fmt::format("could not reach the server at localhost:{} "
                                                "securely: its certificate is not trusted",
                                                lab.coord_port));
  // A folder beside that cannot be read may have held the CA: the refusal names it.
  const std::string nowhere = (lab.path.dir() / "nowhere").string();
  ::setenv("SSL_CERT_DIR", nowhere.c_str(), 1);
  const std::string not_read = fmt::format(
      " (the trust store's SSL_CERT_DIR entry {} could not be read: No such file or directory)",
      nowhere);
  EXPECT_EQ(lab.admin_get(users), fmt::format("could not reach the server at localhost:{} "
                                              "securely: its certificate is not trusted{}",
                                              lab.admin_port, not_read));
  EXPECT_EQ(lab.coord_post(enroll), fmt::format("could not reach the server at localhost:{} "
                                                "securely: its certificate is not trusted{}",
                                                lab.coord_port, not_read));
  ::unsetenv("SSL_CERT_DIR");
  replace_trusted(lab.ca.ca_file);
  EXPECT_EQ(lab.admin_get(users), "200");
  EXPECT_EQ(lab.coord_post(enroll), "403");  // no setup key: the server answered
  const std::string listed = outcome(lab.call(
      admin_commands(), "admin_list_users",
      json::serialize(json::object{{"serverUrl", lab.admin_url()}, {"token", "tok-admin"}})));
  EXPECT_TRUE(listed.starts_with("[")) << listed;
}

}  // namespace
}  // namespace tarnwick_app
