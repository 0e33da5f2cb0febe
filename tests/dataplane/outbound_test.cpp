/*
 * Covers the way of a packet from the tunnel device to a peer: deriving the flow it belongs to,
 * remembering that flow so that replies can be matched to it, and choosing between the direct
 * socket and the relay queue. The flow tests are plain tables and fixed instants. The send tests
 * use real loopback sockets and run each send to its end before looking at the result. The reader
 * tests run the read loop on a second thread against a device that fails every read, with a
 * hand-driven clock that decides when its waits end.
 */
#include "dataplane/outbound.hpp"

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "runtime/clock.hpp"
#include "runtime/task.hpp"
#include "support/coro.hpp"
#include "support/recording.hpp"
#include "tunnel/packets.hpp"

namespace tarnwick_core::dataplane {
namespace {

using namespace tarnwick_test::packets;
namespace ip = boost::asio::ip;
using ip::udp;

// Builds an expected key. For an ICMP echo the identifier takes the place of the source port and
// the destination port is 0.
FlowKey key(const char* src, std::uint16_t sport, const char* dst, std::uint16_t dport,
            std::uint8_t protocol) {
  return {ip::make_address(src), sport, ip::make_address(dst), dport, protocol};
}

TEST(OutboundFlowKey, Table) {
  struct Case {
    const char* name;
    Bytes packet;
    std::optional<FlowKey> expected;
  };
  // An IPv6 packet whose transport follows `n` destination-options headers.
  const auto with_extensions = [](int n) {
    Bytes p = ipv6(60, "fd00::1", "fd00::2", {});
    for (int i = 0; i < n; ++i) {
      Bytes h(8, 0);
      // The first byte of an extension header names what follows it: 60 for another of the same
      // kind, TCP in the last one. The zero in the second byte means a length of 8 bytes.
      h[0] = i + 1 < n ? 60 : kTcp;
      p.insert(p.end(), h.begin(), h.end());
    }
    const Bytes t = ports(1000, 22);
    p.insert(p.end(), t.begin(), t.end());
    return p;
  };
  // Packets without a usable flow give no key: a later fragment doesn't carry the ports, three
  // bytes are too short to hold them, and an echo reply opens no flow. ICMP types are read per IP
  // version, so type 8 is an echo request in IPv4 but not in ICMPv6, where it is 128. Up to 7
  // extension headers are followed; at 8 the packet gets no key.
  const Case cases[] = {
      {"tcp syn", ipv4(kTcp, "10.0.0.1", "10.0.0.2", ports(50000, 22)),
       key("10.0.0.1", 50000, "10.0.0.2", 22, kTcp)},
      {"udp", ipv4(kUdp, "10.0.0.1", "10.0.0.2", ports(5353, 53, 8)),
       key("10.0.0.1", 5353, "10.0.0.2", 53, kUdp)},
      {"icmp echo request", ipv4(kIcmp, "10.0.0.1", "10.0.0.2", icmp(8, 7)),
       key("10.0.0.1", 7, "10.0.0.2", 0, kIcmp)},
      {"icmp echo reply", ipv4(kIcmp, "10.0.0.1", "10.0.0.2", icmp(0, 7)), std::nullopt},
      {"icmpv6 echo request", ipv6(kIcmpV6, "fd00::1", "fd00::2", icmp(128, 9)),
       key("fd00::1", 9, "fd00::2", 0, kIcmpV6)},
      {"icmpv6 type 8 is no echo", ipv6(kIcmpV6, "fd00::1", "fd00::2", icmp(8, 9)), std::nullopt},
      {"later fragment", ipv4(kTcp, "10.0.0.1", "10.0.0.2", ports(50000, 22), 0x0010),
       std::nullopt},
      {"short tcp", ipv4(kTcp, "10.0.0.1", "10.0.0.2", Bytes{1, 2, 3}), std::nullopt},
      {"gre", ipv4(47, "10.0.0.1", "10.0.0.2", Bytes(8, 0)), std::nullopt},
      {"after 7 extension headers", with_extensions(7), key("fd00::1", 1000, "fd00::2", 22, kTcp)},
      {"after 8 extension headers", with_extensions(8), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(outbound_flow_key(c.packet), c.expected) << c.name;
}

TEST(ReplyFlowKey, SwapsSidesOfTcpAndKeepsTheEchoIdentifier) {
  EXPECT_EQ(reply_flow_key(ipv4(kTcp, "10.0.0.2", "10.0.0.1", ports(22, 50000))),
            key("10.0.0.1", 50000, "10.0.0.2", 22, kTcp));
  // Addresses are swapped here too, but the identifier 7 stays in the source port's place, since
  // an echo reply repeats the identifier of its request.
  EXPECT_EQ(reply_flow_key(ipv4(kIcmp, "10.0.0.2", "10.0.0.1", icmp(0, 7))),
            key("10.0.0.1", 7, "10.0.0.2", 0, kIcmp));
  EXPECT_EQ(reply_flow_key(ipv6(kIcmpV6, "fd00::2", "fd00::1", icmp(129, 7))),
            key("fd00::1", 7, "fd00::2", 0, kIcmpV6));
  // An incoming echo request answers nothing that was sent, so it has no outbound flow.
  EXPECT_EQ(reply_flow_key(ipv4(kIcmp, "10.0.0.2", "10.0.0.1", icmp(8, 7))), std::nullopt);
}

TEST(RecordFlow, AFullMapOfLiveFlowsRefusesNewOnesButRefreshesOldOnes) {
  PeerCells cells;
  const Instant t0 = Instant{} + std::chrono::hours(1);
  // The source port alone tells these flows apart. They fill the map exactly, all with the same
  // age.
  for (std::uint16_t i = 0; i < kMaxOutboundFlows; ++i)
    ASSERT_TRUE(record_flow(cells, key("10.0.0.1", i, "10.0.0.2", 80, kTcp), t0));
  // One second before the flows expire, so a full map has nothing it may drop.
  const Instant later = t0 + std::chrono::seconds(299);
  EXPECT_FALSE(record_flow(cells, key("10.0.0.1", 60000, "10.0.0.2", 80, kTcp), later));
  // A known flow needs no new room. Its time moves to 299 s, which keeps it alive in the last
  // step.
  EXPECT_TRUE(record_flow(cells, key("10.0.0.1", 5, "10.0.0.2", 80, kTcp), later));
  EXPECT_EQ(cells.outbound_flows.at(key("10.0.0.1", 5, "10.0.0.2", 80, kTcp)), later);
  // Once the old ones are 300 s old they make room.
  EXPECT_TRUE(record_flow(cells, key("10.0.0.1", 60000, "10.0.0.2", 80, kTcp),
                          t0 + std::chrono::seconds(300)));
  // At 300 s all the flows from the start are dropped except port 5, which is 1 s old; with the
  // new one that makes 2.
  EXPECT_EQ(cells.outbound_flows.size(), 2u);
}

class SendToPeerTest : public ::testing::Test {
 protected:
  SendToPeerTest() {
    // Opened without an IPv6 socket, which the test sending to ::1 relies on.
    sockets = *peer_socket::open_peer_sockets(io.get_executor(), 0, false);
    peer.cells = std::make_shared<PeerCells>();
    receiver.open(udp::v4());
    // Port 0 lets the system pick a free port, so tests running side by side don't collide. The
    // tests ask for it with local_endpoint().
    receiver.bind(udp::endpoint(ip::make_address("127.0.0.1"), 0));
  }

  SendPath send(const udp::endpoint& to) {
    const Bytes datagram(40, 0xAB);
    // The lambda captures by reference, and a coroutine finds its captures in the lambda object
    // rather than in its own frame. So the lambda and the datagram must both live until the
    // coroutine has ended.
    return tarnwick_test::run_to_end(
        io, tarnwick_test::keep([&]() -> boost::asio::awaitable<SendPath> {
          co_return co_await send_to_peer(to, *sockets, table, peer, datagram, PeerKey{{7}});
        }));
  }

  boost::asio::io_context io;
  std::shared_ptr<peer_socket::PeerSockets> sockets;
  PeerTable table;
  PeerState peer;
  udp::socket receiver{io};
};

TEST_F(SendToPeerTest, DirectPathSendsOnThePeerSocket) {
  EXPECT_EQ(send(receiver.local_endpoint()), SendPath::direct);
  std::array<std::uint8_t, 64> buffer{};
  // Blocks until the datagram arrives. The buffer is larger than the 40 bytes sent, so a longer
  // datagram would be noticed.
  EXPECT_EQ(receiver.receive(boost::asio::buffer(buffer)), 40u);
}

TEST_F(SendToPeerTest, IPv6DestinationWithoutAnIPv6SocketFails) {
  EXPECT_EQ(send(udp::endpoint(ip::make_address("::1"), 9)), SendPath::failed);
}

TEST_F(SendToPeerTest, OnRelayGoesToTheOutboxUntilItIsFull) {
  // The flag is in the shared cells, and send_to_peer reads it from there on each call.
  peer.cells->on_relay = true;
  for (std::size_t i = 0; i < kRelayQueueCapacity; ++i)
    ASSERT_EQ(send(receiver.local_endpoint()), SendPath::via_relay);
  // With the queue full the packet is dropped. It doesn't fall back to the direct path, although
  // the receiver could be reached that way.
  EXPECT_EQ(send(receiver.local_endpoint()), SendPath::relay_unavailable);
  const auto item = table.relay_outbox.try_pop();
  ASSERT_TRUE(item);
  EXPECT_EQ(item->destination, PeerKey{{7}});
  EXPECT_EQ(item->datagram, Bytes(40, 0xAB));
  // Nothing went out directly.
  receiver.non_blocking(true);
  std::array<std::uint8_t, 64> buffer{};
  boost::system::error_code ec;
  // The socket is non-blocking by now, so an empty queue gives would_block at once instead of
  // waiting for a datagram that must not come.
  receiver.receive(boost::asio::buffer(buffer), 0, ec);
  EXPECT_EQ(ec, boost::asio::error::would_block);
}

TEST(SendPathText, Texts) {
  EXPECT_EQ(send_path_text(SendPath::direct), "direct");
  EXPECT_EQ(send_path_text(SendPath::failed), "failed");
  EXPECT_EQ(send_path_text(SendPath::via_relay), "via relay");
  EXPECT_EQ(send_path_text(SendPath::relay_unavailable), "dropped - relay unavailable");
}

// A device whose every read fails, as one does once its interface was deleted.
class FailingDevice final : public packet_device::PacketDevice {
 public:
  // The flag changes no read, as they fail either way. It only sets what gone() answers, which
  // decides whether the reader ends or tries again.
  explicit FailingDevice(bool gone) : gone_(gone) {}
  boost::asio::awaitable<Result<std::size_t>> recv(std::span<std::uint8_t>) override {
    // Both ways of reading add to the same counter, so the tests see each attempt whichever one
    // the reader used.
    ++reads;
    co_return fail("File descriptor in bad state (os error 77)");
  }
  Result<std::optional<std::size_t>> try_recv(std::span<std::uint8_t>) override {
    ++reads;
    return fail("File descriptor in bad state (os error 77)");
  }
  boost::asio::awaitable<Result<std::size_t>> send(std::span<const std::uint8_t>) override {
    co_return fail("gone");
  }
  Result<std::string> name() const override { return std::string("utun9"); }
  Result<void> add_ipv6_address(const ip::address_v6&, unsigned) override { return {}; }
  Result<void> remove_ipv6_address(const ip::address_v6&) override { return {}; }
  bool gone() const override { return gone_; }

  // Atomic because the reader counts on the io thread while the test thread looks at it.
  std::atomic<int> reads{0};

 private:
  bool gone_;
};

class TunReaderTest : public ::testing::Test {
 protected:
  // The task is spawned before the thread starts, because io.run() returns at once when it has no
  // work. Call it once per test: assigning to a thread that is still joinable ends the program.
  runtime::Task start(std::shared_ptr<FailingDevice> device) {
    auto task =
        runtime::Task::spawn(io.get_executor(), run_tun_reader(device, table, sockets, clock));
    thread = std::thread([this] { io.run(); });
    return task;
  }
  void TearDown() override {
    // Stopping comes first, as a reader still waiting would otherwise keep io.run() busy and the
    // join would hang. A test that never started the thread skips the join.
    io.stop();
    if (thread.joinable()) thread.join();
  }

  boost::asio::io_context io;
  std::shared_ptr<peer_socket::PeerSockets> sockets =
      *peer_socket::open_peer_sockets(io.get_executor(), 0, false);
  std::shared_ptr<PeerTable> table = std::make_shared<PeerTable>();
  // Time stands still until a test advances it, so a reader that is waiting stays there.
  runtime::ManualClock clock;
  std::thread thread;
};

// A deleted interface: the reader ends, so the watchdog sees a dead tunnel.
TEST_F(TunReaderTest, ADeviceThatIsGoneEndsTheReader) {
  auto device = std::make_shared<FailingDevice>(true);
  runtime::Task task = start(device);
  ASSERT_TRUE(tarnwick_test::eventually([&] { return task.finished(); }));
  // One failed read is enough: no second try and no wait.
  EXPECT_EQ(device->reads.load(), 1);
}

// Errors of a device that is still there are retried after a growing wait, never at once.
TEST_F(TunReaderTest, RepeatedErrorsWaitLongerEachTime) {
  auto device = std::make_shared<FailingDevice>(false);
  runtime::Task task = start(device);
  // Nine rounds reach past the cap: the seventh wait is 640 ms, the eighth would be 1280 ms and is
  // cut to a second, as is the ninth.
  for (int reads = 1; reads <= 9; ++reads) {
    // The clock may move only once the reader is asleep on it. Advanced earlier, the step would
    // pass before the wait began and the reader would sleep on.
    ASSERT_TRUE(tarnwick_test::eventually([&] { return clock.sleepers() == 1; })) << reads;
    EXPECT_EQ(device->reads.load(), reads);
    // The waits double from 10 ms: 10, 20, 40 ... up to a second.
    const runtime::Duration wait = std::min<runtime::Duration>(
        std::chrono::milliseconds(10) * (1 << (reads - 1)), std::chrono::seconds(1));
    // Moves on by just the expected wait. A reader that waits longer is still asleep in the next
    // round, and its read count is then one short.
    clock.advance(wait);
  }
  EXPECT_FALSE(task.finished());
  // This reader goes on retrying, so it has to be aborted. The wait for its end comes before
  // TearDown stops the io context, which the task needs in order to finish.
  task.abort();
  ASSERT_TRUE(tarnwick_test::eventually([&] { return task.finished(); }));
}

}  // namespace
}  // namespace tarnwick_core::dataplane
