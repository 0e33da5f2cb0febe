// The tries a DNS lookup makes from resolv.conf, as the C library makes them, and the texts of
// a server's failures.
#include "resolver/dns_lookup.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include "resolver/host_sources.hpp"
#include "support/rounds.hpp"

namespace tarnwick_core::resolver {
namespace {

using namespace std::chrono_literals;

TEST(DnsTries, TriesGoRoundTheServersWithTheCLibrarysWaits) {
  using Tries = std::vector<std::pair<std::size_t, std::chrono::milliseconds>>;
  const struct {
    const char* text;
    std::size_t first;
    Tries tries;
  } cases[] = {
      {"", 0, {{0, 5s}, {0, 5s}}},
      {"options timeout:1 attempts:3\n", 0, {{0, 1s}, {0, 1s}, {0, 1s}}},
      {"nameserver 10.0.0.1\nnameserver 10.0.0.2\noptions timeout:2 attempts:2\n",
       0,
       {{0, 2s}, {1, 2s}, {0, 2s}, {1, 2s}}},
      {"nameserver 10.0.0.1\nnameserver 10.0.0.2\noptions timeout:2 attempts:1 rotate\n",
       1,
       {{1, 2s}, {0, 2s}}},
      // Three servers: the second waits a third of twice the time, the third of four times.
      {"nameserver 10.0.0.1\nnameserver 10.0.0.2\nnameserver 10.0.0.3\noptions timeout:5 "
       "attempts:1\n",
       0,
       {{0, 5s}, {1, 3s}, {2, 6s}}},
      {"nameserver 10.0.0.1\nnameserver 10.0.0.2\nnameserver 10.0.0.3\noptions timeout:1 "
       "attempts:1\n",
       2,
       {{2, 1s}, {0, 1s}, {1, 1s}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Tries tries;
    for (const DnsTry& t : try_schedule(parse_resolv_conf(c.text), c.first))
      tries.emplace_back(t.server, t.wait);
    EXPECT_EQ(tries, c.tries);
  }
}

TEST(DnsTries, RotateMovesTheFirstServerFromLookupToLookup) {
  const ResolvConf in_order = parse_resolv_conf("nameserver 10.0.0.1\nnameserver 10.0.0.2\n");
  const ResolvConf rotating =
      parse_resolv_conf("nameserver 10.0.0.1\nnameserver 10.0.0.2\noptions rotate\n");
  const ResolvConf alone = parse_resolv_conf("nameserver 10.0.0.1\noptions rotate\n");
  std::size_t firsts[2] = {0, 0};
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(first_server(in_order), 0u);
    EXPECT_EQ(first_server(alone), 0u);
    ++firsts[first_server(rotating)];
  }
  EXPECT_EQ(firsts[0], 5u);
  EXPECT_EQ(firsts[1], 5u);
}

TEST(DnsTries, TheTextOfEachServerFailure) {
  const auto v4 = boost::asio::ip::make_address("127.0.0.53");
  EXPECT_EQ(server_failure_text(v4, 5),
            "the name server at 127.0.0.53 refused to answer (REFUSED)");
  EXPECT_EQ(server_failure_text(v4, 2),
            "the name server at 127.0.0.53 failed to answer (SERVFAIL)");
  EXPECT_EQ(server_failure_text(v4, -1), "the name server at 127.0.0.53 refused the connection");
  EXPECT_EQ(server_failure_text(boost::asio::ip::make_address("2001:db8::53"), 4),
            "the name server at 2001:db8::53 does not answer such questions (NOTIMP)");
}

// Every descriptor the open-file limit allows taken, while the object lives.
class DescriptorsTaken {
 public:
  DescriptorsTaken() {
    ::getrlimit(RLIMIT_NOFILE, &was_);
    rlimit low = was_;
    low.rlim_cur = std::min<rlim_t>(was_.rlim_cur, 256);
    ::setrlimit(RLIMIT_NOFILE, &low);
    for (int fd; (fd = ::dup(0)) >= 0;) taken_.push_back(fd);
  }
  ~DescriptorsTaken() {
    for (int fd : taken_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &was_);
  }

 private:
  rlimit was_{};
  std::vector<int> taken_;
};

// A process out of descriptors cannot ask a name server: the lookup says so, with the
// system's own text, and never blames a server that was never asked.
TEST(DnsLookup, ASocketThatCannotBeMadeIsToldAsSuch) {
  // The sanitizers check a type through a pipe of their own, which a process out of
  // descriptors cannot make: there they fail where the code does nothing wrong.
  if (tarnwick_test::kSanitized) GTEST_SKIP() << "no descriptors left for the sanitizers";
  boost::asio::io_context io;
  // The runtime's own descriptors (its reactor) are made before the others are taken.
  boost::asio::ip::udp::socket warm(io, boost::asio::ip::udp::v4());
  warm.close();
  const ResolvConf conf =
      parse_resolv_conf("nameserver 127.0.0.53\noptions timeout:1 attempts:1\n");
  std::optional<Answer> answer;
  {
    const DescriptorsTaken taken;
    auto lookup = DnsLookup::start(io.get_executor(), "web.example", Family::kAny, conf,
                                   [&](Answer found) { answer = std::move(found); });
    io.run_for(5s);
  }
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->failure, Failure::kOther);
  EXPECT_EQ(answer->error, "cannot open a socket to ask the name server: Too many open files");
}

}  // namespace
}  // namespace tarnwick_core::resolver
