// The gateway's lookups of resource names, inside a network namespace whose name server
// answers names beginning "slow" after 200 ms (with 127.0.0.1) and never answers names
// beginning "never". A visitor of a resource whose name never resolves must hold no visitor
// of another resource, and must itself end at the connect limit.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>

#include "reverse_proxy/sockets.hpp"
#include "support/delayed_path.hpp"
#include "support/netns.hpp"
#include "support/ns_io.hpp"

namespace tarnwick_core::reverse_proxy {
namespace {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;
using namespace std::chrono_literals;

using Addresses = Result<std::vector<ip::address>>;

// A value with no empty state, as a future can hold it.
asio::awaitable<std::optional<Addresses>> lookup(std::string host,
                                                 std::chrono::milliseconds limit) {
  co_return co_await resolve_resource(host, limit);
}

asio::awaitable<std::optional<Result<void>>> connect(std::string host, std::uint16_t port,
                                                     std::chrono::milliseconds limit) {
  auto socket = co_await connect_to_resource(host, port, limit);
  if (!socket) co_return Result<void>(std::move(socket).take_error());
  co_return Result<void>();
}

// A listener on 127.0.0.1 of the namespace that takes connections and keeps them queued.
asio::awaitable<std::optional<ip::tcp::acceptor>> listen_in_namespace() {
  ip::tcp::acceptor acceptor(co_await asio::this_coro::executor,
                             ip::tcp::endpoint(ip::address_v4::loopback(), 0));
  co_return std::move(acceptor);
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

  // More lookups left waiting than a visitor of one resource could start at once, each on
  // a name of its own.
  constexpr auto kLimit = 4000ms;
  std::vector<std::future<std::optional<Addresses>>> stuck;
  for (int i = 0; i < 6; ++i)
    stuck.push_back(io.spawn(lookup(fmt::format("never-{}.test", i), kLimit)));
  auto stuck_connect = io.spawn(connect("never-upstream.test", port, kLimit));
  std::this_thread::sleep_for(300ms);

  // Meanwhile a resource by a name that resolves is looked up and connected to; with one
  // resolver thread for all of them these waited until every lookup above had given up.
  auto found = io.spawn(lookup("slow-resource.test", kLimit));
  auto connected = io.spawn(connect("slow-upstream.test", port, kLimit));
  ASSERT_EQ(found.wait_for(30s), std::future_status::ready);
  ASSERT_EQ(connected.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(stuck.front().wait_for(0s), std::future_status::timeout)
      << "the working name was answered only after the stuck lookups ended";
  const std::optional<Addresses> addresses = found.get();
  ASSERT_TRUE(addresses && addresses->ok()) << (addresses ? addresses->error() : "no value");
  EXPECT_EQ(**addresses, std::vector<ip::address>{ip::address_v4::loopback()});
  const std::optional<Result<void>> connect_result = connected.get();
  ASSERT_TRUE(connect_result && connect_result->ok())
      << (connect_result ? connect_result->error() : "no value");

  // The stuck ones end at their limit, saying so.
  for (auto& waiting : stuck) {
    ASSERT_EQ(waiting.wait_for(30s), std::future_status::ready);
    const std::optional<Addresses> ended = waiting.get();
    ASSERT_TRUE(ended && !ended->ok());
    EXPECT_EQ(ended->error(), "name lookup timed out after 4000 ms");
  }
  ASSERT_EQ(stuck_connect.wait_for(30s), std::future_status::ready);
  const std::optional<Result<void>> stuck_result = stuck_connect.get();
  ASSERT_TRUE(stuck_result && !stuck_result->ok());

  // A name that does not exist fails at once with the resolver's own words; an address needs
  // no lookup at all.
  const std::optional<Addresses> unknown = io.run(lookup("nxdomain.test", kLimit));
  ASSERT_TRUE(unknown && !unknown->ok());
  EXPECT_EQ(unknown->error(), "Host not found (authoritative)");
  const std::optional<Addresses> literal = io.run(lookup("10.1.2.3", kLimit));
  ASSERT_TRUE(literal && literal->ok());
  EXPECT_EQ(**literal, std::vector<ip::address>{ip::make_address("10.1.2.3")});
}

}  // namespace
}  // namespace tarnwick_core::reverse_proxy
