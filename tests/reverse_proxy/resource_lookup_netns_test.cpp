// The gateway's lookups of resource names, inside a network namespace whose name server
// answers names beginning "slow" after 200 ms (with 127.0.0.1) and never answers names
// beginning "never", and whose /etc/hosts names good.internal. A visitor of a resource whose
// name never resolves must hold no visitor of another resource, and must itself end at the
// lookup's limit; the visitors of one name share its lookup, and a name that timed out is
// answered so at once for a while.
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

#include "reverse_proxy/name_lookups.hpp"
#include "reverse_proxy/sockets.hpp"
#include "reverse_proxy/state.hpp"
#include "runtime/io_thread.hpp"
#include "support/delayed_path.hpp"
#include "support/double_process.hpp"
#include "support/netns.hpp"
#include "support/ns_io.hpp"
#include "support/recording.hpp"

namespace tarnwick_core::reverse_proxy {
namespace {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;
using namespace std::chrono_literals;

using Addresses = Result<std::vector<ip::address>>;

// Lookups with `limit`, a table of their own and the log lines recorded.
std::shared_ptr<const GatewayEnv> lookup_env(std::chrono::milliseconds limit,
                                             tarnwick_test::LogLines* log = nullptr,
                                             std::chrono::milliseconds keep_timeout = 5000ms) {
  auto env = std::make_shared<GatewayEnv>();
  env->connect_timeout = limit;
  env->keep_lookup_timeout = keep_timeout;
  env->name_table = std::make_shared<NameLookups>();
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
    EXPECT_EQ(ended->answer.error(), "name lookup timed out after 4000 ms");
  }
  ASSERT_EQ(stuck_connect.wait_for(30s), std::future_status::ready);
  const std::optional<Result<void>> stuck_result = stuck_connect.get();
  ASSERT_TRUE(stuck_result && !stuck_result->ok());
  EXPECT_EQ(stuck_result->error(), "name lookup timed out after 4000 ms");

  // A name that does not exist fails at once with the resolver's own words, and is no
  // time-out to remember; an address needs no lookup at all.
  for (int i = 0; i < 2; ++i) {
    const std::optional<Timed> unknown = io.run(lookup("nxdomain.test", env));
    ASSERT_TRUE(unknown && !unknown->answer.ok());
    EXPECT_EQ(unknown->answer.error(), "Host not found (authoritative)");
  }
  EXPECT_EQ(queries_of(path.name_server_queries(), "nxdomain"), 4u) << "asked twice, A and AAAA";
  const std::optional<Timed> literal = io.run(lookup("10.1.2.3", env));
  ASSERT_TRUE(literal && literal->answer.ok());
  EXPECT_EQ(*literal->answer, std::vector<ip::address>{ip::make_address("10.1.2.3")});
}

TEST(ResourceLookup, ADeadNameIsAskedOnceAnsweredAtOnceForAWhileAndKeepsItsLimitFromItsStart) {
  TARNWICK_REQUIRE_NETNS();
  tarnwick_test::DelayedPath path;
  ASSERT_EQ(path.failure(), "");
  tarnwick_test::NsIo io(path.ns(), path.resolv_conf());
  ASSERT_TRUE(io.entered());
  tarnwick_test::LogLines log;
  const auto env = lookup_env(3000ms, &log, 2000ms);
  const std::string kTimedOut = "name lookup timed out after 3000 ms";
  const std::string kLine =
      "[tarnwick] reverse proxy: name lookup of never-gone.test timed out after 3000 ms - its "
      "visitors get that answer at once for 2000 ms";

  // A second visitor joins the first one's lookup halfway: both get its answer when its limit,
  // counted from its start, runs out, the second after half the limit.
  auto first = io.spawn(lookup("never-gone.test", env));
  std::this_thread::sleep_for(1500ms);
  auto second = io.spawn(lookup("never-gone.test", env));
  ASSERT_EQ(first.wait_for(30s), std::future_status::ready) << "the limit is far too long";
  ASSERT_EQ(second.wait_for(30s), std::future_status::ready);
  const std::optional<Timed> one = first.get(), two = second.get();
  ASSERT_TRUE(one && !one->answer.ok() && two && !two->answer.ok());
  EXPECT_EQ(one->answer.error(), kTimedOut);
  EXPECT_EQ(two->answer.error(), kTimedOut);
  EXPECT_GE(one->waited, 2900ms) << "the limit is far too short";
  EXPECT_LT(two->waited, one->waited - 700ms) << "the joiner waited a limit of its own";
  EXPECT_EQ(queries_of(path.name_server_queries(), "never-gone"), 2u) << "one lookup, A and AAAA";

  // Now the name is answered so at once, without asking, and logged once.
  const std::optional<Timed> at_once = io.run(lookup("never-gone.test", env));
  ASSERT_TRUE(at_once && !at_once->answer.ok());
  EXPECT_EQ(at_once->answer.error(), kTimedOut);
  EXPECT_LT(at_once->waited, 1000ms);
  EXPECT_EQ(log.count(kLine), 1) << log.all();

  // Until that runs out: then it is looked up again, and times out again, logged no more.
  std::this_thread::sleep_for(2300ms);
  const std::optional<Timed> again = io.run(lookup("never-gone.test", env));
  ASSERT_TRUE(again && !again->answer.ok());
  EXPECT_EQ(again->answer.error(), kTimedOut);
  EXPECT_GE(again->waited, 2900ms);
  EXPECT_EQ(queries_of(path.name_server_queries(), "never-gone"), 2u) << "a second lookup";
  EXPECT_EQ(log.count(kLine), 1) << log.all();

  // Both of its lookups still wait on the name server, which takes minutes to give up: the
  // name has no thread left, and is answered at once even after its time-out ran out.
  std::this_thread::sleep_for(2300ms);
  const std::optional<Timed> capped = io.run(lookup("never-gone.test", env));
  ASSERT_TRUE(capped && !capped->answer.ok());
  EXPECT_EQ(capped->answer.error(), kTimedOut);
  EXPECT_LT(capped->waited, 1000ms);
  EXPECT_EQ(queries_of(path.name_server_queries(), "never-gone"), 0u);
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

TEST(ResourceLookup, TwoHundredVisitorsOfADeadNameHoldNoneOfANameFromTheHostsFile) {
  TARNWICK_REQUIRE_NETNS();
  tarnwick_test::DelayedPath path;
  ASSERT_EQ(path.failure(), "");
  const auto hosts = path.dir() / "hosts";
  std::ofstream(hosts) << "127.0.0.1 localhost\n127.0.0.1 good.internal\n";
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
  auto loops = io.run(loops_in_namespace());
  ASSERT_TRUE(loops && *loops);
  GatewayEnv env;
  env.loops = loops->get();
  env.log = [&log](std::string_view line) { log.add(line); };
  env.connect_timeout = 6000ms;
  env.name_table = std::make_shared<NameLookups>();
  env.connections = std::make_shared<ConnectionTable>(ConnectionCaps{2000, 2000});
  auto state = std::make_shared<GatewayState>(std::move(env));
  HostedServices push;
  push.gateway_secret = "lookup-secret";
  push.http_port = 8080;
  push.listen_address = "127.0.0.1";
  HostedService dead;
  dead.id = 1;
  dead.slug = "dead";
  dead.mode = "http";
  dead.resource_address = "never-dead.test";
  dead.target_port = 80;
  HostedService good = dead;
  good.id = 2;
  good.slug = "good";
  good.resource_address = "good.internal";
  good.target_port = resource_port;
  push.services = {dead, good};
  io.run([](GatewayHandle gateway, HostedServices hosted) -> asio::awaitable<std::optional<bool>> {
    co_await apply_hosted_services(gateway, hosted);
    co_return true;
  }(state, push));

  std::vector<std::future<std::optional<int>>> waiting;
  for (int i = 0; i < 200; ++i) waiting.push_back(io.spawn(visit(8080, "dead.example.net")));
  // Every one of them has reached the lookup once the name server has the query and the
  // gateway has taken them all in.
  std::size_t asked = 0;
  for (int i = 0; i < 100 && asked == 0; ++i) {
    asked += queries_of(path.name_server_queries(), "never-dead");
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_GT(asked, 0u) << "the dead name was never looked up";
  std::this_thread::sleep_for(1000ms);

  int served = 0;
  for (int i = 0; i < 20; ++i) {
    const std::optional<int> status = io.run(visit(8080, "good.example.net"));
    served += status && *status == 200 ? 1 : 0;
  }
  EXPECT_EQ(served, 20) << log.all();
  int still_waiting = 0;
  for (auto& visitor : waiting) {
    still_waiting += visitor.wait_for(0s) == std::future_status::timeout ? 1 : 0;
  }
  EXPECT_EQ(still_waiting, 200) << "the dead name's visitors were not all waiting meanwhile";

  // The dead name's visitors all get the lookup's answer at its limit, from one lookup.
  int unreachable = 0;
  for (auto& visitor : waiting) {
    ASSERT_EQ(visitor.wait_for(60s), std::future_status::ready);
    const std::optional<int> status = visitor.get();
    unreachable += status && *status == 502 ? 1 : 0;
  }
  EXPECT_EQ(unreachable, 200);
  asked += queries_of(path.name_server_queries(), "never-dead");
  EXPECT_LE(asked, 2 * NameLookups::kLookupsPerName) << "A and AAAA for each lookup";
  EXPECT_EQ(log.count_prefix("[tarnwick] reverse proxy: name lookup of never-dead.test timed out "
                             "after 6000 ms"),
            1)
      << log.all();

  io.run([](GatewayHandle gateway) -> asio::awaitable<std::optional<bool>> {
    co_await stop_gateway(gateway);
    co_return true;
  }(state));
  (*loops)->stop();
}

}  // namespace
}  // namespace tarnwick_core::reverse_proxy
