#include "peer_socket/peer_socket.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "support/coro.hpp"
#include "util/ip_network.hpp"

namespace tarnwick_core::peer_socket {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using Bytes = std::vector<std::uint8_t>;

struct SplitCase {
  std::size_t read;
  std::size_t segment;
  std::vector<std::size_t> sizes;
};

TEST(ReadSegments, SplitsAReadIntoItsDatagramsInPlace) {
  const std::vector<SplitCase> cases = {
      {0, 0, {0}},                  // an empty datagram is still one
      {100, 0, {100}},              // no segment size: one datagram
      {100, 100, {100}},            // exactly one segment
      {100, 1420, {100}},           // segment larger than the read
      {300, 100, {100, 100, 100}},  // equal segments
      {250, 100, {100, 100, 50}},   // a short last segment
      {201, 100, {100, 100, 1}},    // a last segment of one byte
      {64 * 1000, 1000, std::vector<std::size_t>(64, 1000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "read " << c.read << ", segment " << c.segment);
    const Bytes read(c.read);
    ReadSegments segments(read, c.segment);
    std::vector<std::size_t> sizes;
    std::size_t offset = 0;
    while (!segments.done()) {
      const auto datagram = segments.next();
      EXPECT_EQ(datagram.data(), read.data() + offset);  // a view, not a copy
      offset += datagram.size();
      sizes.push_back(datagram.size());
    }
    EXPECT_EQ(sizes, c.sizes);
    EXPECT_EQ(offset, c.read);
  }
}

Bytes datagram_of(std::size_t size, std::uint8_t fill) {
  Bytes d(size);
  for (std::size_t i = 0; i < size; ++i) d[i] = static_cast<std::uint8_t>(fill + i);
  return d;
}

// A run sent as one segmented send arrives as the same datagrams, in order, whether the OS
// hands it over coalesced or one by one.
TEST(ReceiveCoalescing, ARunSentSegmentedArrivesAsTheSameDatagrams) {
  asio::io_context io;
  auto sender = open_peer_sockets(io.get_executor(), 0, false);
  ASSERT_TRUE(sender) << sender.error();
  auto receiver =
      bind_peer_socket(io.get_executor(), udp::endpoint(asio::ip::address_v4::loopback(), 0));
  ASSERT_TRUE(receiver) << receiver.error();
  EXPECT_TRUE(enable_receive_coalescing(*receiver));
  receiver->non_blocking(false);
  const udp::endpoint destination = receiver->local_endpoint();

  std::vector<Bytes> sent;
  for (std::uint8_t i = 0; i < 5; ++i) sent.push_back(datagram_of(1200, i));
  sent.push_back(datagram_of(700, 99));
  std::vector<std::span<const std::uint8_t>> views(sent.begin(), sent.end());
  std::optional<Result<std::size_t>> total;
  tarnwick_test::run_to_end(
      io, tarnwick_test::keep([&]() -> asio::awaitable<void> {
        total.emplace(co_await send_batch_on_peer_socket(
            **sender, destination, std::span<const std::span<const std::uint8_t>>(views)));
      }));
  ASSERT_TRUE(total);
  ASSERT_TRUE(*total) << total->error();
  EXPECT_EQ(**total, 5 * 1200 + 700);

  std::vector<Bytes> received;
  Bytes buffer(65536);
  while (received.size() < sent.size()) {
    alignas(cmsghdr) char control[kCoalescingControlSize] = {};
    iovec part{buffer.data(), buffer.size()};
    msghdr header{};
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(receiver->native_handle(), &header, 0);
    ASSERT_GE(n, 0);
    ReadSegments segments(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)),
                          coalesced_segment_size(header));
    while (!segments.done()) {
      const auto datagram = segments.next();
      received.emplace_back(datagram.begin(), datagram.end());
    }
  }
  EXPECT_EQ(received, sent);
}

// What a path carries against the tunnel's datagrams, and the Tunnel MTU that would fit it.
TEST(NarrowPathLine, NamesThePathItsSizeAndTheTunnelMtuThatFits) {
  struct Case {
    const char* destination;
    std::optional<std::size_t> path_mtu;
    std::size_t datagram;
    const char* line;
  };
  const std::vector<Case> cases = {
      {"192.168.1.2:51820", 1400, 1480,
       "[tarnwick] mtu: the path to 192.168.1.2:51820 carries 1400 bytes, the tunnel's datagrams "
       "are 1480: they are sent in fragments - a Tunnel MTU of 1340 or less avoids that"},
      {"[fd00::2]:51820", 1400, 1500,
       "[tarnwick] mtu: the path to [fd00::2]:51820 carries 1400 bytes, the tunnel's datagrams "
       "are 1500: they are sent in fragments - a Tunnel MTU of 1320 or less avoids that"},
      {"192.168.1.2:51820", 1340, 1480,
       "[tarnwick] mtu: the path to 192.168.1.2:51820 carries 1340 bytes, the tunnel's datagrams "
       "are 1480: they are sent in fragments - a Tunnel MTU of 1280 or less avoids that"},
      {"192.168.1.2:51820", 1280, 1480,
       "[tarnwick] mtu: the path to 192.168.1.2:51820 carries 1280 bytes, the tunnel's datagrams "
       "are 1480: they are sent in fragments - even the smallest Tunnel MTU (1280) needs 1340 "
       "bytes"},
      {"[fd00::2]:51820", 1280, 1500,
       "[tarnwick] mtu: the path to [fd00::2]:51820 carries 1280 bytes, the tunnel's datagrams "
       "are 1500: they are sent in fragments - even the smallest Tunnel MTU (1280) needs 1360 "
       "bytes"},
      {"192.168.1.2:51820", std::nullopt, 1480,
       "[tarnwick] mtu: the path to 192.168.1.2:51820 carries less than the tunnel's 1480-byte "
       "datagrams: they are sent in fragments - a smaller Tunnel MTU avoids that"},
  };
  for (const auto& c : cases) {
    const auto destination = parse_socket_address(c.destination);
    ASSERT_TRUE(destination) << c.destination;
    EXPECT_EQ(narrow_path_line(*destination, c.path_mtu, c.datagram), c.line);
  }
}

TEST(ReceiveCoalescing, NoControlDataMeansOneDatagram) {
  msghdr header{};
  EXPECT_EQ(coalesced_segment_size(header), 0u);
}

}  // namespace
}  // namespace tarnwick_core::peer_socket
