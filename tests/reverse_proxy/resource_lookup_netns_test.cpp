// The gateway's lookups of resource names, inside a network namespace whose name server
// answers names beginning "slow" after 200 ms (with 127.0.0.1) and never answers names
// beginning "never", and whose /etc/hosts names good.internal. A visitor of a resource whose
// name never resolves must hold no visitor of another resource, however many such names
// there are, and must itself end at the lookup's limit, logged once a minute per name.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>

#include "reverse_proxy/sockets.hpp"
#include "reverse_proxy/state.hpp"
#include "runtime/io_thread.hpp"
#include "support/delayed_path.hpp"
#include "support/double_process.hpp"
#include "support/hosted_service.hpp"
#include "support/netns.hpp"
#include "support/ns_io.hpp"
#include "support/recording.hpp"

namespace tarnwick_core::reverse_proxy {
namespace {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;
using namespace std::chrono_literals;

using Addresses = Result<std::vector<ip::address>>;

// Lookups with `limit` and the log lines recorded.
std::shared_ptr<const GatewayEnv> lookup_env(std::chrono::milliseconds limit,
                                             tarnwick_test::LogLines* log = nullptr) {
  auto env = std::make_shared<GatewayEnv>();
  env->connect_timeout = limit;
  if (log) env->log = [log](std::string_view line) { log->add(line); };
  return env;
}

// A lookup's answer and how long its caller waited for it; the future's value.
struct Timed {
  Addresses answer;
  std::chrono::milliseconds waited;
};

asio::awaitable<std::optional<Timed>> lookup(std::string host,
                                             std::shared_ptr<const GatewayEnv> env) {
  const auto asked = std::chrono::steady_clock::now();
  auto answer = co_await resolve_resource(host, *env);
  co_return Timed{std::move(answer), std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - asked)};
}

asio::awaitable<std::optional<Result<void>>> connect(std::string host, std::uint16_t port,
                                                     std::shared_ptr<const GatewayEnv> env) {
  auto socket = co_await connect_to_resource(host, port, *env);
  if (!socket) co_return Result<void>(std::move(socket).take_error());
  co_return Result<void>();
}

// A listener on 127.0.0.1 of the namespace that takes connections and keeps them queued.
asio::awaitable<std::optional<ip::tcp::acceptor>> listen_in_namespace() {
  ip::tcp::acceptor acceptor(co_await asio::this_coro::executor,
                             ip::tcp::endpoint(ip::address_v4::loopback(), 0));
  co_return std::move(acceptor);
}

std::size_t queries_of(const std::vector<std::string>& queries, std::string_view label) {
  std::size_t n = 0;
  for (const auto& query : queries) n += query.starts_with(fmt::format("{} ", label)) ? 1 : 0;
  return n;
}

TEST(ResourceLookup, ANameThatNeverResolvesHoldsNoOtherResourcesVisitors) {
  TARNWICK_REQUIRE_NETNS();
  tarnwick_test::DelayedPath path;
  ASSERT_EQ(path.failure(), "");
  tarnwick_test::NsIo io(path.ns(), path.resolv_conf());
  ASSERT_TRUE(io.entered());
  auto listener = io.run(listen_in_namespace());
  ASSERT_TRUE(listener && listener->is_open());
  const std::uint16_t port = listener->local_endpoint().port();
  const auto env = lookup_env(4000ms);

  // More names left waiting than a visitor of one resource could start at once.
  std::vector<std::future<std::optional<Timed>>> stuck;
  for (int i = 0; i < 6; ++i)
    stuck.push_back(io.spawn(lookup(fmt::format("never-{}.test", i), env)));
  auto stuck_connect = io.spawn(connect("never-upstream.test", port, env));
  std::this_thread::sleep_for(300ms);

  // Meanwhile a resource by a name that resolves is looked up and connected to; with one
  // resolver thread for all of them these waited until every lookup above had given up.
  auto found = io.spawn(lookup("slow-resource.test", env));
  auto connected = io.spawn(connect("slow-upstream.test", port, env));
  ASSERT_EQ(found.wait_for(30s), std::future_status::ready);
  ASSERT_EQ(connected.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(stuck.front().wait_for(0s), std::future_status::timeout)
      << "the working name was answered only after the stuck lookups ended";
  const std::optional<Timed> addresses = found.get();
  ASSERT_TRUE(addresses && addresses->answer.ok())
      << (addresses ? addresses->answer.error() : "no value");
  EXPECT_EQ(*addresses->answer, std::vector<ip::address>{ip::address_v4::loopback()});
  const std::optional<Result<void>> connect_result = connected.get();
  ASSERT_TRUE(connect_result && connect_result->ok())
      << (connect_result ? connect_result->error() : "no value");

  // The stuck ones end at their limit, saying so.
  for (auto& waiting : stuck) {
    ASSERT_EQ(waiting.wait_for(30s), std::future_status::ready);
    const std::optional<Timed> ended = waiting.get();
    ASSERT_TRUE(ended && !ended->answer.ok());
    EXPECT_EQ(ended->answer.error(), "no name server answered in time");
  }
  ASSERT_EQ(stuck_connect.wait_for(30s), std::future_status::ready);
  const std::optional<Result<void>> stuck_result = stuck_connect.get();
  ASSERT_TRUE(stuck_result && !stuck_result->ok());
  EXPECT_EQ(stuck_result->error(), "no name server answered in time");

  // A name that does not exist fails at once, saying so, and is not remembered past a
  // moment; an address needs no lookup at all.
  for (int i = 0; i < 2; ++i) {
    if (i > 0) std::this_thread::sleep_for(700ms);
    const std::optional<Timed> unknown = io.run(lookup("nxdomain.test", env));
    ASSERT_TRUE(unknown && !unknown->answer.ok());
    EXPECT_EQ(unknown->answer.error(), "the name does not exist");
  }
  EXPECT_EQ(queries_of(path.name_server_queries(), "nxdomain"), 4u) << "asked twice, A and AAAA";
  const std::optional<Timed> literal = io.run(lookup("10.1.2.3", env));
  ASSERT_TRUE(literal && literal->answer.ok());
  EXPECT_EQ(*literal->answer, std::vector<ip::address>{ip::make_address("10.1.2.3")});
}

TEST(ResourceLookup, EachVisitorOfADeadNameWaitsItsOwnLimitAndTheNameIsLoggedOnce) {
  TARNWICK_REQUIRE_NETNS();
  tarnwick_test::DelayedPath path;
  ASSERT_EQ(path.failure(), "");
  tarnwick_test::NsIo io(path.ns(), path.resolv_conf());
  ASSERT_TRUE(io.entered());
  tarnwick_test::LogLines log;
  const auto env = lookup_env(1500ms, &log);
  // Then the time waited, the limit or a little more.
  const std::string kLine =
      "[tarnwick] reverse proxy: name lookup of never-gone.test timed out after ";

  // A second visitor, after the first one's lookup has stopped being shared, waits for an
  // answer of its own: a name that comes back is heard at once.
  auto first = io.spawn(lookup("never-gone.test", env));
  std::this_thread::sleep_for(700ms);
  auto second = io.spawn(lookup("never-gone.test", env));
  for (auto* visitor : {&first, &second}) {
    ASSERT_EQ(visitor->wait_for(30s), std::future_status::ready);
    const std::optional<Timed> ended = visitor->get();
    ASSERT_TRUE(ended && !ended->answer.ok());
    EXPECT_EQ(ended->answer.error(), "no name server answered in time");
    EXPECT_GE(ended->waited, 1400ms) << "the limit is far too short";
  }
  EXPECT_EQ(queries_of(path.name_server_queries(), "never-gone"), 4u) << "two lookups";
  EXPECT_EQ(log.count_prefix(kLine), 1) << log.all();
}

// A name server that refuses is named in the visitor's error and the log, with the time the
// visitor waited, which is not the lookup's limit.
TEST(ResourceLookup, ARefusingNameServerIsToldAsSuchWithTheTimeWaited) {
  TARNWICK_REQUIRE_NETNS();
  tarnwick_test::DelayedPath path;
  ASSERT_EQ(path.failure(), "");
  tarnwick_test::NsIo io(path.ns(), path.resolv_conf());
  ASSERT_TRUE(io.entered());
  tarnwick_test::LogLines log;
  const auto env = lookup_env(10s, &log);
  const std::optional<Timed> ended = io.run(lookup("refused-here.test", env));
  ASSERT_TRUE(ended && !ended->answer.ok());
  const std::string text = "the name server at 127.0.0.1 refused to answer (REFUSED)";
  EXPECT_EQ(ended->answer.error(), text);
  EXPECT_LT(ended->waited, 10s);
  const std::string prefix =
      "[tarnwick] reverse proxy: name lookup of refused-here.test failed after ";
  ASSERT_EQ(log.count_prefix(prefix), 1) << log.all();
  for (const std::string& line : log.lines()) {
    if (!line.starts_with(prefix)) continue;
    const std::string rest = line.substr(prefix.size());
    EXPECT_TRUE(rest.ends_with(" ms: " + text)) << line;
    EXPECT_LT(std::stol(rest), 10'000) << line;
  }
}

// A visitor of the gateway inside the namespace: the status of its answer to a GET of `host`
// with the gateway's secret, 0 when none came within a minute.
asio::awaitable<std::optional<int>> visit(std::uint16_t port, std::string host) {
  using namespace asio::experimental::awaitable_operators;
  const auto executor = co_await asio::this_coro::executor;
  ip::tcp::socket socket(executor);
  asio::steady_timer limit(executor, 60s);
  auto exchange = [&]() -> asio::awaitable<std::string> {
    co_await socket.async_connect({ip::address_v4::loopback(), port}, asio::use_awaitable);
    const std::string request = fmt::format(
        "GET / HTTP/1.1\r\nHost: {}\r\nx-tarnwick-gateway: lookup-secret\r\nConnection: "
        "close\r\n\r\n",
        host);
    co_await asio::async_write(socket, asio::buffer(request), asio::use_awaitable);
    std::string answer;
    // The answer ends with the connection; a reset after it still leaves the status.
    (void)co_await asio::async_read(socket, asio::dynamic_buffer(answer),
                                    asio::as_tuple(asio::use_awaitable));
    co_return answer;
  };
  try {
    auto outcome = co_await (exchange() || limit.async_wait(asio::use_awaitable));
    if (outcome.index() != 0) co_return 0;
    const std::string& answer = std::get<0>(outcome);
    if (!answer.starts_with("HTTP/1.1 ")) co_return 0;
    co_return std::atoi(answer.c_str() + 9);
  } catch (const boost::system::system_error&) {
    co_return 0;
  }
}

asio::awaitable<std::optional<std::unique_ptr<runtime::IoLoops>>> loops_in_namespace() {
  co_return std::make_unique<runtime::IoLoops>(2);
}

TEST(ResourceLookup, TwoHundredDeadNamesHoldNeitherANameFromTheHostsFileNorAGoodName) {
  TARNWICK_REQUIRE_NETNS();
  tarnwick_test::DelayedPath path;
  ASSERT_EQ(path.failure(), "");
  const auto hosts = path.dir() / "hosts";
  std::ofstream(hosts) << "127.0.0.1 localhost\n127.0.0.1 good.internal\n";
  // The connections' loops outlive the test's io_context, as the program's outlive everything:
  // an accept that the gateway's stop ended may still wait in that io_context's queue,
  // holding a socket of one of the loops, until the io_context goes.
  std::unique_ptr<runtime::IoLoops> loops;
  tarnwick_test::NsIo io(path.ns(), path.resolv_conf(), hosts);
  ASSERT_TRUE(io.entered());
  const std::string ready = path.start({tarnwick_test::kDoublePython, TARNWICK_HTTP_UPSTREAM});
  boost::system::error_code ec;
  const boost::json::value upstream = boost::json::parse(ready, ec);
  ASSERT_TRUE(!ec && upstream.is_object()) << ready;
  const auto resource_port = static_cast<std::uint16_t>(upstream.at("port").to_number<int>());

  // The connections' loops start their threads inside the namespace, so the lookups they
  // start see its resolver and hosts file.
  tarnwick_test::LogLines log;
  auto made = io.run(loops_in_namespace());
  ASSERT_TRUE(made && *made);
  loops = std::move(*made);
  GatewayEnv env;
  env.loops = loops.get();
  env.log = [&log](std::string_view line) { log.add(line); };
  env.connect_timeout = 6000ms;
  env.connections = std::make_shared<ConnectionTable>(ConnectionCaps{2000, 2000});
  auto state = std::make_shared<GatewayState>(std::move(env));
  HostedServices push;
  push.gateway_secret = "lookup-secret";
  push.http_port = 8080;
  push.listen_address = "127.0.0.1";
  push.services = {
      tarnwick_test::hosted_service(1, "good", "http", "good.internal", resource_port),
      tarnwick_test::hosted_service(2, "named", "http", "slow-upstream.test", resource_port)};
  constexpr int kDead = 200;
  for (int i = 0; i < kDead; ++i) {
    push.services.push_back(tarnwick_test::hosted_service(100 + i, fmt::format("dead{}", i), "http",
                                                          fmt::format("never-dead{}.test", i), 80));
  }
  io.run([](GatewayHandle gateway, HostedServices hosted) -> asio::awaitable<std::optional<bool>> {
    co_await apply_hosted_services(gateway, hosted);
    co_return true;
  }(state, push));

  std::vector<std::future<std::optional<int>>> waiting;
  for (int i = 0; i < kDead; ++i)
    waiting.push_back(io.spawn(visit(8080, fmt::format("dead{}.example.net", i))));
  // Every one of them has reached the lookup once the name server has every dead name's
  // queries (A and AAAA).
  std::size_t asked = 0;
  for (int i = 0; i < 400 && asked < 2 * kDead; ++i) {
    for (const auto& query : path.name_server_queries())
      asked += query.starts_with("never-dead") ? 1 : 0;
    if (asked < 2 * kDead) std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(asked, 2u * kDead) << "not every dead name was looked up";

  int served = 0;
  for (int i = 0; i < 20; ++i) {
    const std::optional<int> status = io.run(visit(8080, "good.example.net"));
    served += status && *status == 200 ? 1 : 0;
  }
  EXPECT_EQ(served, 20) << log.all();
  const std::optional<int> by_dns = io.run(visit(8080, "named.example.net"));
  EXPECT_EQ(by_dns, 200) << log.all();
  int still_waiting = 0;
  for (auto& visitor : waiting) {
    still_waiting += visitor.wait_for(0s) == std::future_status::timeout ? 1 : 0;
  }
  EXPECT_EQ(still_waiting, kDead) << "the dead names' visitors were not all waiting meanwhile";

  // The dead names' visitors all get the lookup's answer at its limit; each name is logged.
  int unreachable = 0;
  for (auto& visitor : waiting) {
    ASSERT_EQ(visitor.wait_for(60s), std::future_status::ready);
    const std::optional<int> status = visitor.get();
    unreachable += status && *status == 502 ? 1 : 0;
  }
  EXPECT_EQ(unreachable, kDead);
  EXPECT_EQ(log.count_prefix("[tarnwick] reverse proxy: name lookup of never-dead"), kDead)
      << log.all();

  io.run([](GatewayHandle gateway) -> asio::awaitable<std::optional<bool>> {
    co_await stop_gateway(gateway);
    co_return true;
  }(state));
  loops->stop();
}

}  // namespace
}  // namespace tarnwick_core::reverse_proxy
