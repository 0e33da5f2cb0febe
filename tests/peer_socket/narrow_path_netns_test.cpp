// The peer socket on a route smaller than the tunnel's datagrams: two namespaces joined by a
// 1400-byte link, over IPv4 and IPv6. A run of full datagrams that the route refuses as one
// segmented send must still arrive whole (the kernel fragments each one), be logged once per
// destination, and leave segmentation on for the datagrams that fit. Then many narrow
// destinations at once, from several threads: each is learned by one refused send and logged
// once, however many batches follow.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/io_context.hpp>

#include "config/log.hpp"
#include "peer_socket/peer_socket.hpp"
#include "support/netns.hpp"
#include "support/netns_lab.hpp"
#include "util/ip_network.hpp"

namespace tarnwick_core::peer_socket {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using Bytes = std::vector<std::uint8_t>;

std::mutex lines_mutex;
std::vector<std::string> lines;

// The process log's lines from now on, kept in `lines`.
void keep_lines() {
  start_logging_to([](std::string_view line) {
    std::lock_guard lock(lines_mutex);
    lines.emplace_back(line);
  });
}

int count_lines(const std::string& text) {
  std::lock_guard lock(lines_mutex);
  int n = 0;
  for (const auto& line : lines) n += line.find(text) != std::string::npos ? 1 : 0;
  return n;
}

// Runs `work` on a thread of its own inside `ns`: sockets it opens belong to that namespace.
template <class Work>
void in_namespace(const std::string& ns, Work&& work) {
  std::thread([&] {
    ASSERT_TRUE(tarnwick_test::enter_namespace(ns));
    work();
  }).join();
}

// Every datagram waiting on `socket` (a blocking one with a receive timeout).
std::vector<Bytes> drain(udp::socket& socket) {
  std::vector<Bytes> received;
  Bytes buffer(65536);
  for (;;) {
    const ssize_t n = ::recv(socket.native_handle(), buffer.data(), buffer.size(), 0);
    if (n < 0) return received;
    received.emplace_back(buffer.begin(), buffer.begin() + n);
  }
}

TEST(NarrowPath, RunsTooBigForTheLinkArriveWholeAndAreLoggedOnce) {
  TARNWICK_REQUIRE_NETNS();
  keep_lines();
  tarnwick_test::NetnsLab lab;
  const std::string a = lab.add(), b = lab.add();
  ASSERT_TRUE(lab.link(a, "n0", "192.168.86.1/24", b, "n0", "192.168.86.2/24"));
  for (const auto& [ns, v6] : {std::pair{a, "fd86::1"}, std::pair{b, "fd86::2"}}) {
    ASSERT_EQ(lab.exec(ns, std::string("ip link set n0 mtu 1400 && ip addr add ") + v6 +
                               "/64 dev n0 nodad"),
              0);
  }

  asio::io_context io;
  std::vector<udp::socket> receivers;
  in_namespace(b, [&] {
    for (const char* at : {"192.168.86.2", "fd86::2"}) {
      auto socket =
          bind_peer_socket(io.get_executor(), udp::endpoint(asio::ip::make_address(at), 0));
      ASSERT_TRUE(socket) << socket.error();
      socket->non_blocking(false);
      const timeval wait{0, 300000};
      ::setsockopt(socket->native_handle(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
      receivers.push_back(std::move(*socket));
    }
  });
  ASSERT_EQ(receivers.size(), 2u);

  // Full datagrams of a 1420-byte tunnel MTU (1452 bytes: 1480 with IPv4 headers, 1500 with
  // IPv6), then datagrams that fit the link.
  std::vector<Bytes> full, small;
  for (std::uint8_t i = 0; i < 8; ++i) {
    full.emplace_back(1452, i);
    small.emplace_back(1000, static_cast<std::uint8_t>(100 + i));
  }
  const std::vector<std::span<const std::uint8_t>> full_views(full.begin(), full.end());
  const std::vector<std::span<const std::uint8_t>> small_views(small.begin(), small.end());

  in_namespace(a, [&] {
    auto sockets = open_peer_sockets(io.get_executor(), 0, true);
    ASSERT_TRUE(sockets) << sockets.error();
    ASSERT_TRUE((*sockets)->ipv6_socket);
    for (auto& receiver : receivers) {
      const udp::endpoint to = receiver.local_endpoint();
      SCOPED_TRACE(to.address().to_string());
      for (int round = 0; round < 2; ++round) {
        const auto sent =
            send_batch_from_thread(**sockets, to, full_views, std::chrono::milliseconds(500));
        ASSERT_TRUE(sent) << sent.error();
        EXPECT_EQ(*sent, 8u * 1452);
      }
      const auto sent =
          send_batch_from_thread(**sockets, to, small_views, std::chrono::milliseconds(500));
      ASSERT_TRUE(sent) << sent.error();
      // One route too small for some datagrams says nothing about segmenting the others.
      EXPECT_TRUE((*sockets)->segmentation.on());
    }
  });

  for (auto& receiver : receivers) {
    SCOPED_TRACE(receiver.local_endpoint().address().to_string());
    std::vector<Bytes> expected = full;
    expected.insert(expected.end(), full.begin(), full.end());
    expected.insert(expected.end(), small.begin(), small.end());
    EXPECT_EQ(drain(receiver), expected);
  }
  const std::string v4 = "[tarnwick] mtu: the path to 192.168.86.2:";
  const std::string v6 = "[tarnwick] mtu: the path to [fd86::2]:";
  EXPECT_EQ(count_lines(v4), 1);
  EXPECT_EQ(count_lines(v6), 1);
  EXPECT_EQ(count_lines("carries 1400 bytes, the tunnel's datagrams are 1480: they are sent in "
                        "fragments - a Tunnel MTU of 1340 or less avoids that"),
            1);
  EXPECT_EQ(count_lines("carries 1400 bytes, the tunnel's datagrams are 1500: they are sent in "
                        "fragments - a Tunnel MTU of 1320 or less avoids that"),
            1);
}

// 600 destinations behind a 1400-byte link (hosts that are not there: the route's refusal is
// all that matters), IPv4 and IPv6, more than one per group of the table
// and, in the old 256-slot table, many sharing a slot (the first two are a pair that did).
// Six threads, each with its own destinations, send three rounds of full batches.
TEST(NarrowPath, ManyNarrowDestinationsFromSeveralThreadsAreLearnedOnceAndLoggedOnce) {
  TARNWICK_REQUIRE_NETNS();
  keep_lines();
  tarnwick_test::NetnsLab lab;
  const std::string ns = lab.add(), far = lab.add();
  ASSERT_TRUE(lab.link(ns, "n0", "10.87.0.1/16", far, "n0", "10.87.0.254/16"));
  ASSERT_EQ(lab.exec(ns, "ip link set n0 mtu 1400 arp off && ip addr add fd87::1/64 dev n0 nodad"),
            0);
  std::vector<udp::endpoint> destinations{
      udp::endpoint(asio::ip::make_address("10.87.77.2"), 51820),
      udp::endpoint(asio::ip::make_address("10.87.77.2"), 51943)};
  for (int i = 0; destinations.size() < 450; ++i) {
    destinations.emplace_back(
        asio::ip::make_address(fmt::format("10.87.{}.{}", 1 + i / 200, 1 + i % 200)),
        static_cast<std::uint16_t>(41641 + i % 3));
  }
  for (int i = 0; destinations.size() < 600; ++i) {
    destinations.emplace_back(asio::ip::make_address(fmt::format("fd87::2:{:x}", i + 1)), 51820);
  }

  std::vector<Bytes> full(16, Bytes(1452, 7));
  const std::vector<std::span<const std::uint8_t>> batch(full.begin(), full.end());
  constexpr std::size_t kThreads = 6;
  constexpr int kRounds = 3;
  asio::io_context io;
  std::shared_ptr<PeerSockets> sockets;
  in_namespace(ns, [&] {
    auto opened = open_peer_sockets(io.get_executor(), 0, true);
    ASSERT_TRUE(opened) << opened.error();
    sockets = *opened;
  });
  ASSERT_TRUE(sockets && sockets->ipv6_socket);

  std::vector<std::string> failures[kThreads];
  std::uint64_t refusals_after_first_round = 0;
  std::mutex round_mutex;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (std::size_t i = t; i < destinations.size(); i += kThreads) {
          const auto sent = send_batch_from_thread(*sockets, destinations[i], batch,
                                                   std::chrono::milliseconds(500));
          if (!sent || *sent != full.size() * 1452) {
            std::lock_guard lock(round_mutex);
            failures[t].push_back(socket_address_text(destinations[i]) + ": " +
                                  (sent ? std::to_string(*sent) : sent.error()));
          }
        }
      });
    }
    for (auto& thread : threads) thread.join();
    if (round == 0) refusals_after_first_round = sockets->narrow_paths.refusals();
  }
  for (const auto& failed : failures) EXPECT_EQ(failed, std::vector<std::string>{});

  // One refused send per destination, and none in the rounds after.
  EXPECT_EQ(refusals_after_first_round, destinations.size());
  EXPECT_EQ(sockets->narrow_paths.refusals(), destinations.size());
  // One line per destination, as written.
  std::vector<std::string> written;
  {
    std::lock_guard lock(lines_mutex);
    for (const auto& line : lines) {
      if (line.find("[tarnwick] mtu: the path to 10.87.") != std::string::npos ||
          line.find("[tarnwick] mtu: the path to [fd87::") != std::string::npos)
        written.push_back(line);
    }
  }
  EXPECT_EQ(written.size(), destinations.size());
  std::set<std::string> named;
  for (const auto& destination : destinations) {
    const std::string text = socket_address_text(destination);
    const std::string v4_line = fmt::format(
        "[tarnwick] mtu: the path to {} carries 1400 bytes, the tunnel's datagrams are 1480: "
        "they are sent in fragments - a Tunnel MTU of 1340 or less avoids that",
        text);
    const std::string v6_line = fmt::format(
        "[tarnwick] mtu: the path to {} carries 1400 bytes, the tunnel's datagrams are 1500: "
        "they are sent in fragments - a Tunnel MTU of 1320 or less avoids that",
        text);
    named.insert(destination.address().is_v6() ? v6_line : v4_line);
  }
  EXPECT_EQ(std::set<std::string>(written.begin(), written.end()), named);
  EXPECT_TRUE(sockets->segmentation.on());
}

}  // namespace
}  // namespace tarnwick_core::peer_socket
