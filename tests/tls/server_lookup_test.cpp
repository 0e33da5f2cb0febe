// A server's addresses for the connects of the control channel and the relay: an address is
// its own answer, a name comes from the system's resolver with the hosts file, and a port that
// is no port fails before any lookup. (Names that resolve slowly or never are tried in a
// namespace of their own: tests/app/delayed_path_netns_test.cpp.)
#include "tls/server_lookup.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "support/coro.hpp"

namespace tarnwick_core::tls {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Found = std::optional<Result<std::vector<tcp::endpoint>>>;

Found look_up(std::string host, std::string port) {
  asio::io_context ioc;
  return tarnwick_test::run_to_end(
      ioc, lookup_server(std::move(host), std::move(port), std::chrono::seconds(30)));
}

TEST(ServerLookup, AnAddressIsItsOwnAnswer) {
  struct Case {
    const char* host;
    const char* port;
    const char* address;
  };
  for (const Case& c : {Case{"203.0.113.9", "443", "203.0.113.9"}, Case{"::1", "80", "::1"},
                        Case{"2001:db8::7", "65535", "2001:db8::7"}}) {
    SCOPED_TRACE(c.host);
    const Found found = look_up(c.host, c.port);
    ASSERT_TRUE(found);
    ASSERT_TRUE(*found) << found->error();
    ASSERT_EQ((*found)->size(), 1u);
    EXPECT_EQ((*found)->front().address().to_string(), c.address);
    EXPECT_EQ((*found)->front().port(), std::stoi(c.port));
  }
}

TEST(ServerLookup, ANameComesFromTheSystemsResolverWithThePort) {
  const Found found = look_up("localhost", "8443");
  ASSERT_TRUE(found);
  ASSERT_TRUE(*found) << found->error();
  ASSERT_FALSE((*found)->empty());
  for (const tcp::endpoint& e : **found) {
    EXPECT_TRUE(e.address().is_loopback()) << e.address().to_string();
    EXPECT_EQ(e.port(), 8443);
  }
  const auto v4 = std::find_if((*found)->begin(), (*found)->end(),
                               [](const tcp::endpoint& e) { return e.address().is_v4(); });
  EXPECT_NE(v4, (*found)->end());
}

TEST(ServerLookup, APortThatIsNoPortFailsBeforeAnyLookup) {
  for (const char* port : {"", "x", "80a", "-1", "65536", "99999999999"}) {
    SCOPED_TRACE(port);
    const Found found = look_up("localhost", port);
    ASSERT_TRUE(found);
    ASSERT_FALSE(*found);
    EXPECT_EQ(found->error(), std::string("invalid port ") + port);
  }
}

}  // namespace
}  // namespace tarnwick_core::tls
