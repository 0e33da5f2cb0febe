// Connections to a server whose IPv6 address is black-holed, in a network namespace of the
// test's own: packets to ::1 are dropped by an nft rule on the way in, as a broken IPv6 route
// drops them, so a connect there gets no answer at all. "both.test" is ::1 and 127.0.0.1,
// the IPv6 address first as the system orders them; "dead.test" is ::1 and 127.0.0.9, whose
// packets are dropped too. The control channel, the gateway's connect to a resource and an
// admin call must each reach the server over IPv4 well within their limits; a server whose
// every address is dead fails at the limit, naming each address.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "admin_client/http_client.hpp"
#include "config/log.hpp"
#include "config_agent/control_loop.hpp"
#include "resolver/resolver.hpp"
#include "reverse_proxy/sockets.hpp"
#include "reverse_proxy/state.hpp"
#include "runtime/clock.hpp"
#include "runtime/io_thread.hpp"
#include "support/coord_server.hpp"
#include "support/hosted_service.hpp"
#include "support/netns.hpp"
#include "support/netns_lab.hpp"
#include "support/ns_io.hpp"
#include "support/recording.hpp"
#include "support/temp_dir.hpp"
#include "tls/websocket.hpp"

#ifndef TARNWICK_HTTP_UPSTREAM
#error "TARNWICK_HTTP_UPSTREAM must name tests/doubles/http_upstream.py"
#endif
#ifndef TARNWICK_DOUBLES_DIR
#error "TARNWICK_DOUBLES_DIR must name tests/doubles"
#endif

namespace tarnwick_core {
namespace {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;
using namespace std::chrono_literals;
using tarnwick_test::CoordServer;

// Fixture that gives each test its own network namespace, name files and I/O thread. SetUp must
// finish before anything else works: the namespace comes first, then the rules and files, then the
// I/O object that depends on both. Tests reach the namespace in two ways: coroutines go through
// io_->run, and child processes are started with "ip netns exec".
class BlackHoledIpv6 : public ::testing::Test {
 protected:
  void SetUp() override {
    TARNWICK_REQUIRE_NETNS();
    ns_ = lab_.add();
    ASSERT_FALSE(ns_.empty());
    const auto dir = dir_.path();
    // The rules drop and do not reject: a reject would fail the connect at once, and no test here
    // would then reach a limit. The stream is a temporary, so it is flushed and closed at the
    // semicolon, before nft reads the file.
    std::ofstream(dir / "drop.nft")
        << "table inet twrace {\n  chain input {\n    type filter hook input priority 0;\n"
           "    ip6 daddr ::1 meta l4proto tcp drop\n"
           "    ip daddr 127.0.0.9 meta l4proto tcp drop\n  }\n}\n";
    ASSERT_EQ(lab_.exec(ns_, "nft -f " + (dir / "drop.nft").string()), 0);
    // v6only.test has a single address and so no IPv4 to fall back on.
    std::ofstream(dir / "hosts") << "127.0.0.1 localhost\n::1 both.test\n127.0.0.1 both.test\n"
                                    "::1 dead.test\n127.0.0.9 dead.test\n::1 v6only.test\n";
    std::ofstream(dir / "resolv.conf") << "nameserver 127.0.0.1\n";
    // Lookups use the hosts file alone, so the nameserver written above is not asked, and the
    // answers don't depend on the machine's own DNS.
    std::ofstream(dir / "nsswitch.conf") << "hosts: files\n";
    io_.emplace(ns_, dir / "resolv.conf", dir / "hosts", dir / "nsswitch.conf");
    ASSERT_TRUE(io_->entered());
    // The race only matters when the dead family comes first.
    const resolver::Answer order = io_->run(resolver::look_up("both.test", 5s));
    ASSERT_TRUE(order.ok()) << order.error;
    ASSERT_EQ(order.addresses,
              (std::vector<ip::address>{ip::make_address("::1"), ip::make_address("127.0.0.1")}));
  }

  // Starts the control server on IPv4 loopback only, so a connection that succeeds must have gone
  // to 127.0.0.1. Call it before control_channel, which takes the port from server_.
  void start_coordination() {
    CoordServer::Options options;
    options.devices_json = R"([{"name":"a","token":"tok-a","auth":"accept","ping":"never"}])";
    options.work_dir = dir_.path().string();
    options.netns = ns_;
    options.host = "127.0.0.1";
    server_ = std::make_unique<CoordServer>(options);
  }

  asio::awaitable<tls::ConnectResult> control_channel(std::string host,
                                                      std::chrono::milliseconds limit) {
    auto target = tls::parse_websocket_url(
        fmt::format("ws://{}:{}/ws?listen_port=0", host, server_->ws_port()));
    EXPECT_TRUE(target.ok());
    tls::ConnectRequest request;
    request.target = std::move(*target);
    request.authorization = "Bearer tok-a";
    // Real time, unlike a clock stepped by hand: the limits given by the tests below really
    // elapse.
    request.clock = &runtime::system_clock();
    request.step_deadline = limit;
    co_return co_await tls::connect_websocket(std::move(request));
  }

  // Members are destroyed in reverse order: the server and the I/O object go first, then the
  // directory holding their files, and the lab last. Keep lab_ and dir_ above the members that use
  // them.
  tarnwick_test::NetnsLab lab_;
  tarnwick_test::TempDir dir_;
  std::string ns_;
  // Optional because it can only be built once SetUp has the namespace's name and the three files.
  std::optional<tarnwick_test::NsIo> io_;
  std::unique_ptr<CoordServer> server_;
};

TEST_F(BlackHoledIpv6, TheControlChannelConnectsOverIpv4) {
  start_coordination();
  // With the addresses tried one after the other, the IPv6 one held the whole limit.
  const tls::ConnectResult connected = io_->run(control_channel("both.test", 5s));
  const auto* failure = std::get_if<tls::ConnectFailure>(&connected);
  // The message is streamed only when the expectation fails, so the null pointer of a successful
  // connect is never dereferenced.
  EXPECT_EQ(failure, nullptr) << failure->message;
}

// Neither address refuses, so nothing ends the attempt early. The failure must give the limit it
// was passed, 1500 ms, and list both addresses in the order tried.
TEST_F(BlackHoledIpv6, TheControlChannelToADeadServerNamesEveryAddressAtItsLimit) {
  start_coordination();
  const tls::ConnectResult connected = io_->run(control_channel("dead.test", 1500ms));
  const auto* failure = std::get_if<tls::ConnectFailure>(&connected);
  ASSERT_NE(failure, nullptr);
  const int port = server_->ws_port();
  EXPECT_EQ(failure->message,
            fmt::format("TCP connect timed out after 1500 ms ([::1]:{}: no answer, "
                        "127.0.0.9:{}: no answer)",
                        port, port));
}

// The user's case: a server whose one address is IPv6 behind a broken route. The program's
// log (the real file, as the program writes it) says when, which server and which address:
// before, "config agent disconnected: TCP connect timed out after 10000 ms" named neither.
TEST_F(BlackHoledIpv6, TheControlChannelsFailureIsLoggedWithItsTimeServerAndAddress) {
  // Needed here for its port number alone: v6only.test resolves to ::1, whose packets never reach
  // the server.
  start_coordination();
  const auto log = dir_.path() / "tarnwick.log";
  // Must come before the agent starts, since its env.log stays empty and its lines go to the
  // process's log.
  start_logging_at(log);
  tarnwick_test::RecordingClock clock;  // the backoff waits for good: one attempt
  ConfigAgentInputs inputs;
  const std::string server = fmt::format("http://v6only.test:{}", server_->ws_port());
  inputs.server_url = server;
  inputs.device_token = "tok-a";
  // 44 characters, the base64 length of 32 bytes: 43 digits and one "=" of padding.
  inputs.own_public_key_b64 = std::string(43, 'A') + "=";
  inputs.listen_port = 51820;
  inputs.handlers = std::make_shared<PushHandlers>();
  inputs.control_outbox = std::make_shared<ControlOutboxQueue>(kControlOutboxCapacity);
  inputs.agent_stop = std::make_shared<runtime::StopSignal>();
  ConfigAgentEnv env;  // env.log empty: the process's log
  env.clock = &clock;
  // This value comes back in the logged text as "after 1500 ms"; change both together.
  env.connect_step_deadline = 1500ms;
  const ConfigAgentHandle agent =
      start_config_agent(io_->io().get_executor(), std::move(inputs), std::move(env));
  ASSERT_TRUE(tarnwick_test::eventually(
      [&] {
        return tarnwick_test::read_file(log).find("config agent disconnected") != std::string::npos;
      },
      20s));
  // The agent holds a pointer to the local clock, so it is stopped and seen to finish before the
  // test returns.
  agent.stop();
  EXPECT_TRUE(tarnwick_test::eventually([&] { return agent.task.finished(); }));

  const std::string text = tarnwick_test::read_file(log);
  // Only the first line is compared, so the disconnection must be the first thing logged.
  const std::string line = text.substr(0, text.find('\n'));
  // Takes off the leading time, which differs on each run, so the rest can be compared exactly; no
  // value means the line did not start with one.
  const std::optional<std::string_view> logged = line_after_time(line);
  ASSERT_TRUE(logged.has_value()) << text;
  EXPECT_EQ(*logged, fmt::format("[tarnwick] config agent disconnected: TCP connect timed out "
                                 "after 1500 ms ([::1]:{}: no answer) - server {}",
                                 server_->ws_port(), server));
}

// Connects as the gateway does and passes a failure on as the result's error. On success it also
// checks that the peer is the IPv4 address, then lets the socket close.
asio::awaitable<Result<void>> resource_connect(std::string host, std::uint16_t port,
                                               std::chrono::milliseconds limit) {
  reverse_proxy::GatewayEnv env;
  env.connect_timeout = limit;
  auto socket = co_await reverse_proxy::connect_to_resource(host, port, env);
  if (!socket) co_return std::move(socket).take_error();
  EXPECT_EQ(socket->remote_endpoint().address(), ip::make_address("127.0.0.1"));
  co_return Result<void>();
}

// Runs as a coroutine so that the socket is created on the thread inside the namespace, to which
// it then belongs. Nothing has to accept: the kernel completes the handshake for a listening
// socket.
asio::awaitable<std::optional<ip::tcp::acceptor>> listen_v4() {
  ip::tcp::acceptor acceptor(co_await asio::this_coro::executor,
                             ip::tcp::endpoint(ip::address_v4::loopback(), 0));
  co_return std::move(acceptor);
}

TEST_F(BlackHoledIpv6, TheGatewayReachesAResourceOverIpv4AndNamesEveryDeadAddress) {
  std::optional<ip::tcp::acceptor> listener = io_->run(listen_v4());
  ASSERT_TRUE(listener && listener->is_open());
  const std::uint16_t port = listener->local_endpoint().port();
  const Result<void> reached = io_->run(resource_connect("both.test", port, 5s));
  EXPECT_TRUE(reached.ok()) << reached.error();

  const Result<void> dead = io_->run(resource_connect("dead.test", port, 1500ms));
  ASSERT_FALSE(dead.ok());
  EXPECT_EQ(dead.error(),
            fmt::format("Connection timed out ([::1]:{}: no answer, 127.0.0.9:{}: no answer)", port,
                        port));
  asio::post(io_->io(), [&] { listener.reset(); });
}

// A new thread inherits the network namespace of the thread that creates it, so the loops are
// built from a coroutine on the namespace's thread.
asio::awaitable<std::optional<std::unique_ptr<runtime::IoLoops>>> loops_here() {
  co_return std::make_unique<runtime::IoLoops>(2);
}

TEST_F(BlackHoledIpv6, TheHttpGatewayReachesAResourceOverIpv4AndNamesEveryDeadAddress) {
  const auto upstream_log = dir_.path() / "upstream.log";
  tarnwick_test::Child upstream(
      {"ip", "netns", "exec", ns_, "/usr/bin/python3", TARNWICK_HTTP_UPSTREAM}, upstream_log);
  ASSERT_TRUE(tarnwick_test::wait_for_text(upstream_log, "\"port\""));
  const std::string ready = tarnwick_test::read_file(upstream_log);
  // The double prints its port as JSON on its first line; anything after that line is left out of
  // the parse.
  const auto port = static_cast<std::uint16_t>(
      boost::json::parse(ready.substr(0, ready.find('\n'))).at("port").to_number<int>());

  // The connections' loops start their threads inside the namespace, so their lookups and
  // connects happen there.
  auto made = io_->run(loops_here());
  ASSERT_TRUE(made && *made);
  std::unique_ptr<runtime::IoLoops> loops = std::move(*made);
  tarnwick_test::LogLines log;
  reverse_proxy::GatewayEnv env;
  // A borrowed pointer: the loops stay owned by this test and must outlive the gateway.
  env.loops = loops.get();
  env.log = [&log](std::string_view line) { log.add(line); };
  env.connect_timeout = 1500ms;
  auto state = std::make_shared<reverse_proxy::GatewayState>(std::move(env));
  HostedServices push;
  push.gateway_secret = "race-secret";
  push.http_port = 8080;
  push.listen_address = "127.0.0.1";
  // Both services share one port, so they differ only in the name they resolve.
  push.services = {tarnwick_test::hosted_service(1, "both", "http", "both.test", port),
                   tarnwick_test::hosted_service(2, "dead", "http", "dead.test", port)};
  // The handle and services are passed as parameters, which the coroutine's frame keeps, and not
  // as captures, which would live in the lambda object.
  io_->run([](reverse_proxy::GatewayHandle gateway,
              HostedServices hosted) -> asio::awaitable<std::optional<bool>> {
    co_await reverse_proxy::apply_hosted_services(gateway, hosted);
    co_return true;
  }(state, push));

  // Returns just the HTTP status. The doubled braces are fmt's escape, so curl sees %{http_code}.
  // The slug becomes the first label of the Host header, "both.example.net" for "both", and the
  // secret header has to match push.gateway_secret.
  const auto visit = [&](std::string_view slug) {
    return tarnwick_test::capture(fmt::format(
        "ip netns exec {} curl -s -o /dev/null -w '%{{http_code}}' --max-time 20 -H "
        "'x-tarnwick-gateway: race-secret' -H 'Host: {}.example.net' http://127.0.0.1:8080/",
        ns_, slug));
  };
  EXPECT_EQ(visit("both"), "200") << log.all();
  // The visitor sees only a 502; the addresses are looked for in the gateway's log.
  EXPECT_EQ(visit("dead"), "502") << log.all();
  EXPECT_NE(
      log.all().find(fmt::format("([::1]:{}: no answer, 127.0.0.9:{}: no answer)", port, port)),
      std::string::npos)
      << log.all();

  // The order matters: the gateway is stopped while its loops still run, and only then are the
  // loops stopped.
  io_->run([](reverse_proxy::GatewayHandle gateway) -> asio::awaitable<std::optional<bool>> {
    co_await reverse_proxy::stop_gateway(gateway);
    co_return true;
  }(state));
  loops->stop();
}

// The outer optional is what io_->run hands back and the inner Result is the call's own outcome,
// so callers check both before reading a reply.
asio::awaitable<std::optional<Result<tarnwick_app::admin::AdminReply>>> admin_call(
    std::string url, std::chrono::milliseconds limit = 5s) {
  tarnwick_app::admin::AdminRequest request = tarnwick_app::admin::http_get(std::move(url));
  request.bearer = "tok-admin";
  request.limit = limit;
  co_return co_await tarnwick_app::admin::send_admin_request(std::move(request));
}

TEST_F(BlackHoledIpv6, AnAdminCallIsAnsweredOverIpv4AndADeadServersAddressesAreNamed) {
  const auto log = dir_.path() / "admin.log";
  // Port 0 lets the system pick a free one, which is read back from the first line of output.
  tarnwick_test::Child admin({"ip", "netns", "exec", ns_, "/usr/bin/python3",
                              std::string(TARNWICK_DOUBLES_DIR) + "/admin_server.py", "--port", "0",
                              "--control-port", "0"},
                             log);
  ASSERT_TRUE(tarnwick_test::wait_for_text(log, "\"port\""));
  const std::string ready = tarnwick_test::read_file(log);
  const int port =
      boost::json::parse(ready.substr(0, ready.find('\n'))).at("port").to_number<int>();
  const auto reply = io_->run(admin_call(fmt::format("http://both.test:{}/admin/users", port)));
  ASSERT_TRUE(reply && reply->ok()) << (reply ? reply->error() : "no value");
  EXPECT_EQ((*reply)->status, 200);

  const auto dead =
      io_->run(admin_call(fmt::format("http://dead.test:{}/admin/users", port), 1500ms));
  ASSERT_TRUE(dead && !dead->ok());
  // The admin client words its failure its own way, naming host and port first, but the list of
  // addresses has the same form as in the tests above.
  EXPECT_EQ(dead->error(), fmt::format("could not connect to the server at dead.test:{} in time "
                                       "([::1]:{}: no answer, 127.0.0.9:{}: no answer)",
                                       port, port, port));
}

}  // namespace
}  // namespace tarnwick_core
