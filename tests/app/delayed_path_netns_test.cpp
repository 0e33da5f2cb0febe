// Servers reached the way users reach them: through a name server that takes 200 ms to
// answer and a path that holds each connect and each first answer for 200 ms, inside a
// network namespace of the test's own. Every limit that covers a name lookup, a connect or a
// handshake must leave room for that; one written in the wrong unit fails here. A name that
// never resolves holds only the requests made to it.
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include "admin_client/http_client.hpp"
#include "admin_commands/admin_commands.hpp"
#include "app/command_fixture.hpp"
#include "config_agent/control_loop.hpp"
#include "config_agent/control_status.hpp"
#include "enrolment/enrolment_commands.hpp"
#include "resolver/resolver.hpp"
#include "runtime/clock.hpp"
#include "support/coro.hpp"
#include "support/delayed_path.hpp"
#include "support/double_process.hpp"
#include "support/keyring.hpp"
#include "support/local_helper.hpp"
#include "support/netns.hpp"
#include "support/ns_io.hpp"
#include "support/proc_stat.hpp"
#include "support/recording.hpp"
#include "support/silent_listener.hpp"
#include "tls/http_client.hpp"
#include "tls/tls_config.hpp"
#include "tls/websocket.hpp"

namespace tarnwick_app {
namespace {

// The text with the milliseconds a lookup waited as "N": they vary from run to run.
std::string time_as_n(const std::string& text) {
  static const std::regex waited(R"(\(waited [0-9]+ ms\))");
  return std::regex_replace(text, waited, "(waited N ms)");
}

namespace asio = boost::asio;
namespace json = boost::json;
namespace tc = tarnwick_core;

// Only a broken run waits this long.
constexpr auto kBound = std::chrono::seconds(40);

using tarnwick_test::optional_of;

// The desktop program's side, its threads inside the namespace and asking its name server.
struct Program {
  explicit Program(const tarnwick_test::DelayedPath& path)
      : io(path.ns(), path.resolv_conf()),
        ctx{helper.link(), io.roles(), path.dir() / "config", shell} {}

  CommandResult call(CommandTable table, std::string_view name, const std::string& args) {
    for (const auto& e : table) {
      if (e.name != name) continue;
      auto future = io.spawn(optional_of(e.handler(ctx, args)));
      if (future.wait_for(kBound) != std::future_status::ready) return tc::fail("no answer");
      return std::move(*future.get());
    }
    return tc::fail("no command {}", name);
  }

  tarnwick_test::NsIo io;
  tarnwick_test::LocalHelper helper;
  tarnwick_test::RecordingShell shell;
  CommandContext ctx;
};

// The admin double inside the namespace; its port.
int start_admin_double(tarnwick_test::DelayedPath& path) {
  const std::string line = path.start(
      {tarnwick_test::kDoublePython, std::string(TARNWICK_DOUBLES_DIR) + "/admin_server.py",
       "--host", "127.0.0.1", "--port", "0", "--control-port", "0", "--exit-on-stdin-eof"});
  boost::system::error_code ec;
  const json::value ready = json::parse(line, ec);
  if (ec || !ready.is_object()) return 0;
  return static_cast<int>(ready.at("port").to_number<int>());
}

std::string outcome(const CommandResult& r) {
  return r ? *r : "error: " + r.error();
}

// Every kind of admin request, each with its own limits: the shared client's (connect and
// silence limits), the sign-in's own connection with its whole-request limit, and the
// single sign-on exchange's.
TEST(DelayedPath, AdminCallsAnswerThroughASlowNameAndASlowPath) {
  TARNWICK_REQUIRE_NETNS();
  tarnwick_test::DelayedPath path;
  ASSERT_EQ(path.failure(), "");
  const int admin = start_admin_double(path);
  ASSERT_NE(admin, 0);
  const int relay = path.relay_to(admin);
  ASSERT_NE(relay, 0);
  Program program(path);
  ASSERT_TRUE(program.io.entered());

  const std::string server = fmt::format("http://slow-admin.test:{}", relay);
  struct Case {
    std::string_view command;
    std::string args;
    std::string_view starts;  // of the answer
  };
  const Case cases[] = {
      {"admin_list_users",
       json::serialize(json::object{{"serverUrl", server}, {"token", "tok-admin"}}), "["},
      {"admin_login",
       json::serialize(
           json::object{{"serverUrl", server}, {"username", "admin"}, {"password", "secret-pw"}}),
       "{\"token\":"},
      {"admin_delete_route",
       json::serialize(json::object{{"serverUrl", server}, {"token", "tok-admin"}, {"routeId", 9}}),
       "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    const std::string got = outcome(program.call(admin_commands(), c.command, c.args));
    EXPECT_TRUE(got.starts_with(c.starts)) << got;
  }
}

// Eight requests to a name whose name server never answers end at their own limit with a
// clear error, and meanwhile a request to a working server answers, as does one made after
// they ended: none of them holds the thread that moves every transfer.
TEST(DelayedPath, ANameThatNeverResolvesHoldsOnlyItsOwnRequests) {
  TARNWICK_REQUIRE_NETNS();
  tarnwick_test::DelayedPath path;
  ASSERT_EQ(path.failure(), "");
  const int admin = start_admin_double(path);
  ASSERT_NE(admin, 0);
  Program program(path);
  ASSERT_TRUE(program.io.entered());

  // One without a limit of its own stays in flight throughout.
  std::promise<CommandResult> unlimited;
  auto unlimited_answer = unlimited.get_future();
  for (const auto& e : admin_commands()) {
    if (e.name != "admin_list_users") continue;
    asio::co_spawn(
        program.io.io(),
        [&]() -> asio::awaitable<void> {
          unlimited.set_value(co_await e.handler(
              program.ctx, R"({"serverUrl":"http://never-admin.test","token":"tok-admin"})"));
        },
        asio::detached);
  }
  std::vector<std::future<std::optional<tc::Result<admin::AdminReply>>>> limited;
  for (int i = 0; i < 8; ++i) {
    admin::AdminRequest request = admin::http_get("http://never-admin.test/admin/users");
    request.limit = std::chrono::milliseconds(300);
    limited.push_back(program.io.spawn(optional_of(admin::send_admin_request(std::move(request)))));
  }
  for (auto& f : limited) {
    ASSERT_EQ(f.wait_for(kBound), std::future_status::ready);
    const auto r = *f.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(time_as_n(r.error()),
              "could not reach the server at never-admin.test:80: no name server answered in time "
              "(waited N ms)");
  }
  const std::string working =
      fmt::format(R"({{"serverUrl":"http://127.0.0.1:{}","token":"tok-admin"}})", admin);
  EXPECT_TRUE(program.call(admin_commands(), "admin_list_users", working));
  EXPECT_EQ(unlimited_answer.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  // Taken out while its lookup still runs: that, too, holds nothing.
  program.io.io().stop();
}

// Each way an admin request can stall before its answer, and what the person reads: a name
// server that never answers; a connect to an address whose SYN is dropped (nothing to look
// up, so no lookup is blamed); a TLS handshake the server never answers; and a server that
// falls silent after the reply's head. The limits are the test's, scaled down; a limit taken
// in the wrong unit ends a stall too early or far too late.
TEST(DelayedPath, EachStallOfAnAdminRequestSaysWhatHappened) {
  TARNWICK_REQUIRE_NETNS();
  tarnwick_test::DelayedPath path;
  ASSERT_EQ(path.failure(), "");
  ASSERT_EQ(std::system(fmt::format("ip netns exec {} nft -f - <<'EOF'\n"
                                    "table ip tarnwick_test_drop {{\n"
                                    "  chain out {{ type filter hook output priority 0; "
                                    "tcp dport 9 drop; }}\n"
                                    "}}\nEOF",
                                    path.ns())
                            .c_str()),
            0);
  tarnwick_test::NsIo io(path.ns(), path.resolv_conf());
  ASSERT_TRUE(io.entered());
  constexpr auto kLimit = std::chrono::milliseconds(1500);

  auto in_namespace =
      [&]() -> asio::awaitable<
                std::pair<std::shared_ptr<tarnwick_test::SilentListener>, std::pair<int, int>>> {
    std::uint16_t port = 0;
    const int fd = tarnwick_test::loopback_listener(4, port);
    co_return std::pair(std::make_shared<tarnwick_test::SilentListener>(
                            tarnwick_test::SilentListener::Mode::accepts),
                        std::pair<int, int>(fd, port));
  };
  const auto [handshake, head_only] = io.run(in_namespace());
  ASSERT_GE(head_only.first, 0);
  // Answers the head of the reply, then nothing.
  std::atomic<bool> done = false;
  std::thread server([&, fd = head_only.first] {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 30'000) != 1) return;
    const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    char buf[4096];
    (void)::read(c, buf, sizeof buf);
    constexpr std::string_view kHead =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n[";
    (void)::write(c, kHead.data(), kHead.size());
    while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ::close(c);
  });

  struct Case {
    std::string url;
    std::string expected;
  };
  const std::string tls = fmt::format("127.0.0.1:{}", handshake->port());
  const std::string head = fmt::format("127.0.0.1:{}", head_only.second);
  const Case cases[] = {
      {"http://never-admin.test:8080",
       "could not reach the server at never-admin.test:8080: no name server answered in time "
       "(waited N ms)"},
      {"http://127.0.0.1:9", "could not connect to the server at 127.0.0.1:9 in time"},
      {"https://" + tls, "could not connect to the server at " + tls + " in time"},
      {"http://" + head, "the server at " + head + " did not answer in time"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    admin::AdminRequest request = admin::http_get(c.url + "/admin/users");
    request.connect_limit = kLimit;
    request.silence_limit = kLimit;
    const auto began = std::chrono::steady_clock::now();
    auto answer = io.spawn(optional_of(admin::send_admin_request(std::move(request))));
    ASSERT_EQ(answer.wait_for(kBound), std::future_status::ready);
    const auto took = std::chrono::steady_clock::now() - began;
    const auto r = *answer.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(time_as_n(r.error()), c.expected);
    // libcurl keeps its timers in whole milliseconds of its own clock, so its end of a limit
    // can come a few microseconds before ours by this one; a limit in the wrong unit is off by
    // a thousandfold, far beyond that.
    EXPECT_GE(took, kLimit - std::chrono::milliseconds(5));
    EXPECT_LT(took, kLimit + std::chrono::seconds(10));
  }
  done = true;
  server.join();
  ::close(head_only.first);
  // Taken out while the lookup of the name still runs: that holds nothing.
  io.io().stop();
}

// A page that asks again and again for a name whose name server never answers adds no thread
// per ask and leaves no lookup behind: each ask waits within its own limit, and a lookup goes
// with the last ask that waits for it.
TEST(DelayedPath, AsksForANameThatNeverResolvesLeaveNoLookupBehind) {
  TARNWICK_REQUIRE_NETNS();
  tarnwick_test::DelayedPath path;
  ASSERT_EQ(path.failure(), "");
  tarnwick_test::NsIo io(path.ns(), path.resolv_conf());
  ASSERT_TRUE(io.entered());
  tc::resolver::Resolver& resolver = tc::resolver::process_resolver();
  const std::size_t before = tarnwick_test::thread_count();
  std::vector<std::future<std::optional<tc::Result<admin::AdminReply>>>> asks;
  for (int i = 0; i < 50; ++i) {
    admin::AdminRequest request = admin::http_get("http://never-shared.test/admin/users");
    request.limit = std::chrono::milliseconds(200 + 10 * i);
    asks.push_back(io.spawn(optional_of(admin::send_admin_request(std::move(request)))));
  }
  for (auto& f : asks) {
    ASSERT_EQ(f.wait_for(kBound), std::future_status::ready);
    const auto r = *f.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(time_as_n(r.error()),
              "could not reach the server at never-shared.test:80: no name server answered in "
              "time (waited N ms)");
  }
  EXPECT_LE(tarnwick_test::thread_count(), before + 8);
  EXPECT_TRUE(tarnwick_test::eventually([&] { return resolver.counts().lookups == 0; }));
  io.io().stop();
}

// A GET of the admin double's users at `server` (scheme, name and port), within `limit`.
asio::awaitable<std::optional<tc::Result<admin::AdminReply>>> get_users(
    std::string server, std::chrono::milliseconds limit) {
  admin::AdminRequest request = admin::http_get(server + "/admin/users");
  request.bearer = "tok-admin";
  request.limit = limit;
  co_return co_await admin::send_admin_request(std::move(request));
}

// The calls' threads and the namespace's hosts file, which names admin.internal and
// proxy.internal.
struct HostsFileIo {
  explicit HostsFileIo(tarnwick_test::DelayedPath& path)
      : hosts(write_hosts(path)), io(path.ns(), path.resolv_conf(), hosts) {}
  static std::filesystem::path write_hosts(tarnwick_test::DelayedPath& path) {
    const auto file = path.dir() / "hosts";
    std::ofstream(file) << "127.0.0.1 localhost admin.internal proxy.internal\n";
    return file;
  }
  std::filesystem::path hosts;
  tarnwick_test::NsIo io;
};

// The dead names' queries the name server has seen, until it has `wanted` or ten seconds pass.
std::size_t wait_for_queries(tarnwick_test::DelayedPath& path, std::string_view prefix,
                             std::size_t wanted) {
  std::size_t asked = 0;
  for (int i = 0; i < 200 && asked < wanted; ++i) {
    for (const auto& query : path.name_server_queries()) asked += query.starts_with(prefix) ? 1 : 0;
    if (asked < wanted) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return asked;
}

// 200 admin calls to distinct names whose name server never answers hold neither a call to a
// name of the hosts file nor one to a name the name server answers, and no thread each.
TEST(DelayedPath, AdminCallsAnswerWhileTwoHundredDeadNamesAreLookedUp) {
  TARNWICK_REQUIRE_NETNS();
  tarnwick_test::DelayedPath path;
  ASSERT_EQ(path.failure(), "");
  const int admin = start_admin_double(path);
  ASSERT_NE(admin, 0);
  HostsFileIo lab(path);
  ASSERT_TRUE(lab.io.entered());
  const std::size_t threads = tarnwick_test::thread_count();
  std::vector<std::future<std::optional<tc::Result<admin::AdminReply>>>> dead;
  for (int i = 0; i < 200; ++i) {
    dead.push_back(lab.io.spawn(
        get_users(fmt::format("http://never-{}.test:{}", i, admin), std::chrono::seconds(30))));
  }
  EXPECT_EQ(wait_for_queries(path, "never-", 400), 400u) << "A and AAAA of every dead name";
  EXPECT_LE(tarnwick_test::thread_count(), threads + 8) << "no thread per lookup";

  int answered = 0;
  for (int i = 0; i < 20; ++i) {
    const auto r = lab.io.run(
        get_users(fmt::format("http://admin.internal:{}", admin), std::chrono::seconds(10)));
    answered += r && *r && (*r)->status == 200 ? 1 : 0;
  }
  EXPECT_EQ(answered, 20);
  const auto by_dns = lab.io.run(
      get_users(fmt::format("http://slow-admin.test:{}", admin), std::chrono::seconds(10)));
  ASSERT_TRUE(by_dns && *by_dns) << (by_dns ? by_dns->error() : "no value");
  EXPECT_EQ((*by_dns)->status, 200);
  int waiting = 0;
  for (auto& f : dead)
    waiting += f.wait_for(std::chrono::seconds(0)) == std::future_status::timeout;
  EXPECT_EQ(waiting, 200) << "the good names were answered only after the dead ones gave up";
  lab.io.io().stop();
}

// An admin call through an HTTP proxy to a name that only the proxy knows: the name goes to
// the proxy unresolved and only the proxy's own name is looked up (from the hosts file here).
// no_proxy takes the proxy away again, and a proxy whose name does not resolve says so.
TEST(DelayedPath, AnAdminCallThroughAProxyReachesANameOnlyTheProxyKnows) {
  TARNWICK_REQUIRE_NETNS();
  tarnwick_test::DelayedPath path;
  ASSERT_EQ(path.failure(), "");
  const int admin = start_admin_double(path);
  ASSERT_NE(admin, 0);
  const std::string line = path.start({tarnwick_test::kDoublePython,
                                       std::string(TARNWICK_DOUBLES_DIR) + "/http_proxy.py",
                                       "127.0.0.1", "--map", "only-proxy.test=127.0.0.1"});
  boost::system::error_code ec;
  const json::value ready = json::parse(line, ec);
  ASSERT_FALSE(ec) << line;
  const int proxy = static_cast<int>(ready.at("port").to_number<int>());
  HostsFileIo lab(path);
  ASSERT_TRUE(lab.io.entered());
  const std::string server = fmt::format("http://only-proxy.test:{}", admin);

  ::setenv("http_proxy", fmt::format("http://proxy.internal:{}", proxy).c_str(), 1);
  const auto through = lab.io.run(get_users(server, std::chrono::seconds(10)));
  ASSERT_TRUE(through && *through) << (through ? through->error() : "no value");
  EXPECT_EQ((*through)->status, 200);
  for (const auto& query : path.name_server_queries())
    EXPECT_FALSE(query.starts_with("only-proxy")) << "the proxy's name only";

  ::setenv("no_proxy", "example.com,.only-proxy.test", 1);
  const auto direct = lab.io.run(get_users(server, std::chrono::seconds(10)));
  ASSERT_TRUE(direct && !*direct);
  EXPECT_EQ(direct->error(), fmt::format("could not reach the server at only-proxy.test:{}: the "
                                         "name does not exist",
                                         admin));
  ::unsetenv("no_proxy");

  ::setenv("http_proxy", fmt::format("http://never-proxy.test:{}", proxy).c_str(), 1);
  const auto silent = lab.io.run(get_users(server, std::chrono::milliseconds(1500)));
  ASSERT_TRUE(silent && !*silent);
  EXPECT_EQ(time_as_n(silent->error()),
            fmt::format("could not reach the proxy at never-proxy.test:{}: no name server "
                        "answered in time (waited N ms)",
                        proxy));
  ::unsetenv("http_proxy");
}

// Enrolment's requests (and so device sign-in's) to 200 names whose name server never answers
// start no thread each, and a name that does not exist or has no address says so.
TEST(DelayedPath, EnrolmentsToTwoHundredDeadNamesStartNoThreadEach) {
  TARNWICK_REQUIRE_NETNS();
  tarnwick_test::DelayedPath path;
  ASSERT_EQ(path.failure(), "");
  HostsFileIo lab(path);
  ASSERT_TRUE(lab.io.entered());
  const auto enrol =
      [](std::string url,
         std::chrono::milliseconds limit) -> asio::awaitable<std::optional<std::string>> {
    tc::tls::HttpRequest request;
    request.method = "POST";
    request.url = std::move(url);
    request.body = "{}";
    request.timeout = limit;
    auto client = tc::tls::coordination_http_client();
    auto sent = co_await client->send(std::move(request));
    co_return sent ? std::string("sent") : sent.error();
  };
  const std::size_t threads = tarnwick_test::thread_count();
  std::vector<std::future<std::optional<std::string>>> dead;
  for (int i = 0; i < 200; ++i) {
    dead.push_back(lab.io.spawn(
        enrol(fmt::format("https://never-enrol-{}.test/enroll", i), std::chrono::seconds(30))));
  }
  EXPECT_EQ(wait_for_queries(path, "never-enrol", 400), 400u);
  EXPECT_LE(tarnwick_test::thread_count(), threads + 8) << "no thread per enrolment";
  const struct {
    const char* url;
    const char* error;
  } cases[] = {
      {"https://nx-enrol.test:8443/enroll",
       "could not reach the server at nx-enrol.test:8443: the name does not exist"},
      {"https://empty-enrol.test/enroll",
       "could not reach the server at empty-enrol.test:443: the name has no address of that "
       "kind"},
      {"https://never-late.test/enroll",
       "could not reach the server at never-late.test:443: no name server answered in time (waited "
       "N ms)"},
  };
  for (const auto& c : cases) {
    const auto got = lab.io.run(enrol(c.url, std::chrono::milliseconds(1500)));
    EXPECT_EQ(got ? std::optional(time_as_n(*got)) : got, std::optional<std::string>(c.error));
  }
  lab.io.io().stop();
}

// Enrolment, the device's sign-in and the control channel's upgrade, over TLS through the
// slow path: the handshake's first answer comes 400 ms after the connect began.
TEST(DelayedPath, EnrolmentSignInAndTheControlChannelAnswerOverASlowPath) {
  TARNWICK_REQUIRE_NETNS();
  TARNWICK_REQUIRE_KEYRING();
  tarnwick_test::DelayedPath path;
  ASSERT_EQ(path.failure(), "");
  const std::string devices = (path.dir() / "devices.json").string();
  std::ofstream(devices) << R"([{"name":"a","token":"tok-a"}])";
  const std::string line = path.start(
      {tarnwick_test::kDoublePython, std::string(TARNWICK_DOUBLES_DIR) + "/coord_server.py",
       "--devices", devices, "--exit-on-stdin-eof", "--setup-key", "sk-join", "--make-tls",
       (path.dir() / "tls").string(), "--tls-name", "slow-coord.test"});
  boost::system::error_code ec;
  const json::value ready = json::parse(line, ec);
  ASSERT_FALSE(ec) << line;
  ::setenv("SSL_CERT_FILE", json::value_to<std::string>(ready.at("ca_file")).c_str(), 1);
  const int relay = path.relay_to(static_cast<int>(ready.at("ws_port").to_number<int>()));
  ASSERT_NE(relay, 0);
  Program program(path);
  ASSERT_TRUE(program.io.entered());
  const std::string server = fmt::format("https://slow-coord.test:{}", relay);

  const CommandResult enrolled =
      program.call(enrolment_commands(), "wg_enroll",
                   json::serialize(json::object{
                       {"serverUrl", server}, {"setupKey", "sk-join"}, {"deviceName", "slow"}}));
  ASSERT_TRUE(enrolled) << enrolled.error();
  const CommandResult signed_in = program.call(enrolment_commands(), "wg_device_sign_in", "{}");
  EXPECT_TRUE(signed_in) << signed_in.error();

  auto target = tc::tls::parse_websocket_url(fmt::format("wss://slow-coord.test:{}/ws", relay));
  ASSERT_TRUE(target);
  auto tls = tc::tls::build_tls_client_config();
  ASSERT_TRUE(tls);
  tc::tls::ConnectRequest request;
  request.target = *target;
  request.authorization = "Bearer tok-a";
  request.tls = *tls;
  request.clock = &tc::runtime::system_clock();
  auto connected = program.io.spawn(tc::tls::connect_websocket(std::move(request)));
  ASSERT_EQ(connected.wait_for(kBound), std::future_status::ready);
  tc::tls::ConnectResult result = connected.get();
  if (auto* failure = std::get_if<tc::tls::ConnectFailure>(&result)) {
    ADD_FAILURE() << failure->message;
  }
}

// The control channel's connect to a server whose name never resolves ends at the connect's
// own limit, as shipped, with words of its own, instead of when the system's resolver gives up
// (minutes with this namespace's resolver settings); the agent then takes its backoff and
// tries again, and the lookup still hung from the first attempt does not hold the second.
TEST(DelayedPath, TheControlChannelGivesUpOnANameThatNeverResolvesAtItsLimit) {
  TARNWICK_REQUIRE_NETNS();
  tarnwick_test::DelayedPath path;
  ASSERT_EQ(path.failure(), "");
  tarnwick_test::NsIo io(path.ns(), path.resolv_conf());
  ASSERT_TRUE(io.entered());
  tarnwick_test::RecordingClock clock;  // outlives the agent, which may still wait on it
  auto logs = std::make_shared<tarnwick_test::LogLines>();

  tc::ConfigAgentInputs inputs;
  inputs.server_url = "https://never-coord.test:8443";
  inputs.device_token = "tok-a";
  inputs.own_public_key_b64 = std::string(43, 'A') + "=";
  inputs.listen_port = 51820;
  inputs.handlers = std::make_shared<tc::PushHandlers>();
  inputs.control_outbox = std::make_shared<tc::ControlOutboxQueue>(tc::kControlOutboxCapacity);
  inputs.agent_stop = std::make_shared<tc::runtime::StopSignal>();
  tc::ConfigAgentEnv env;  // the connect limits as shipped
  env.clock = &clock;
  env.log = [logs](std::string_view line) { logs->add(line); };
  const auto began = std::chrono::steady_clock::now();
  const tc::ConfigAgentHandle agent =
      tc::start_config_agent(io.io().get_executor(), std::move(inputs), std::move(env));

  // Then the time it waited, which is the limit or a little more.
  const std::string error = "name lookup timed out after ";
  const std::string line = "[tarnwick] config agent disconnected: " + error;
  ASSERT_TRUE(tarnwick_test::eventually([&] { return logs->has_prefix(line); }, kBound))
      << logs->all();
  EXPECT_GE(std::chrono::steady_clock::now() - began, tc::tls::kConnectStepDeadline);
  const std::optional<std::string> last_error = tc::control_last_error();
  ASSERT_TRUE(last_error && last_error->starts_with(error) && last_error->ends_with(" ms"))
      << last_error.value_or("");
  EXPECT_GE(std::stol(last_error->substr(error.size())), tc::tls::kConnectStepDeadline.count());
  EXPECT_NE(tc::control_down_since(), 0u);

  ASSERT_TRUE(tarnwick_test::eventually([&] {
    for (auto wait : clock.waits())
      if (wait == std::chrono::seconds(1)) return true;
    return false;
  })) << logs->all();
  clock.advance(std::chrono::seconds(1));
  EXPECT_TRUE(tarnwick_test::eventually([&] { return logs->count_prefix(line) == 2; }, kBound))
      << logs->all();
  agent.stop();
  EXPECT_TRUE(tarnwick_test::eventually([&] { return agent.task.finished(); }));
}

}  // namespace
}  // namespace tarnwick_app
