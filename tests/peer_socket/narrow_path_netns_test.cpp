// The peer socket on a route smaller than the tunnel's datagrams: two namespaces joined by a
// 1400-byte link, over IPv4 and IPv6. A run of full datagrams that the route refuses as one
// segmented send must still arrive whole (the kernel fragments each one), be logged once per
// destination, and leave segmentation on for the datagrams that fit.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "config/log.hpp"
#include "peer_socket/peer_socket.hpp"
#include "support/netns.hpp"
#include "support/netns_lab.hpp"

namespace tarnwick_core::peer_socket {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using Bytes = std::vector<std::uint8_t>;

std::mutex lines_mutex;
std::vector<std::string> lines;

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
  start_logging_to([](std::string_view line) {
    std::lock_guard lock(lines_mutex);
    lines.emplace_back(line);
  });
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

}  // namespace
}  // namespace tarnwick_core::peer_socket
