// Two data planes in one process, each with crypto workers, joined over loopback through a
// forwarder that copies and replays datagrams: the TUN reader of one hands a flow to the
// workers and reads on, the receive task of the other hands it to its workers and receives
// on, and the flow must still reach the other device once per packet, in the order it left.
#include <poll.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "crypto/random.hpp"
#include "crypto/x25519.hpp"
#include "dataplane/crypto_workers.hpp"
#include "dataplane/outbound.hpp"
#include "dataplane/receiver.hpp"
#include "runtime/clock.hpp"
#include "runtime/task.hpp"
#include "support/recording.hpp"
#include "wireguard/messages.hpp"

namespace tarnwick_core::dataplane {
namespace {

namespace asio = boost::asio;
namespace ip = asio::ip;
using ip::udp;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kPayload = 1200;

// The destination of a packet of an alternating flow: 10.90.0.2 or 10.90.0.3 in runs of one
// and two packets, so that nearly every packet goes to another peer than the one before.
std::uint8_t alternating_destination(std::uint32_t sequence) {
  return sequence % 5 == 1 || sequence % 5 == 3 ? 3 : 2;
}

// A UDP packet of the flow from 10.90.0.1 to 10.90.0.`to` carrying `sequence`, its payload
// bytes following from it.
Bytes flow_packet(std::uint32_t sequence, std::uint8_t to = 2) {
  Bytes p(20 + 8 + kPayload, 0);
  p[0] = 0x45;
  p[2] = static_cast<std::uint8_t>(p.size() >> 8);
  p[3] = static_cast<std::uint8_t>(p.size());
  p[8] = 64;
  p[9] = 17;
  const std::uint8_t source[] = {10, 90, 0, 1}, destination[] = {10, 90, 0, to};
  std::memcpy(p.data() + 12, source, 4);
  std::memcpy(p.data() + 16, destination, 4);
  p[20] = 0x13;  // ports 5000 -> 9000
  p[21] = 0x88;
  p[22] = 0x23;
  p[23] = 0x28;
  p[24] = static_cast<std::uint8_t>((8 + kPayload) >> 8);
  p[25] = static_cast<std::uint8_t>(8 + kPayload);
  std::memcpy(p.data() + 28, &sequence, sizeof sequence);
  for (std::size_t i = 32; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>(sequence + i);
  return p;
}

bool payload_intact(std::span<const std::uint8_t> packet, std::uint32_t sequence) {
  if (packet.size() != 20 + 8 + kPayload) return false;
  for (std::size_t i = 32; i < packet.size(); ++i)
    if (packet[i] != static_cast<std::uint8_t>(sequence + i)) return false;
  return true;
}

// Hands out the flow's first `total` packets, a pause after every 64 so that loopback keeps
// up, then waits until cancelled. Records the packets written to it.
class FlowDevice final : public packet_device::PacketDevice {
 public:
  // `alternating`: to two peers, as alternating_destination() says.
  explicit FlowDevice(std::uint32_t total, bool alternating = false)
      : total_(total), alternating_(alternating) {}

  asio::awaitable<Result<std::size_t>> recv(std::span<std::uint8_t> buffer) override {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
      timer.expires_after(next_ >= total_ ? std::chrono::hours(1) : std::chrono::microseconds(200));
      co_await timer.async_wait(asio::use_awaitable);
      if (!held()) break;
    }
    co_return write(buffer);
  }
  Result<std::optional<std::size_t>> try_recv(std::span<std::uint8_t> buffer) override {
    if (next_ >= total_ || held() || (next_ % 64 == 63 && !paused_)) {
      paused_ = true;
      return std::optional<std::size_t>();
    }
    paused_ = false;
    return std::optional(write(buffer));
  }
  asio::awaitable<Result<std::size_t>> send(std::span<const std::uint8_t> packet) override {
    std::uint32_t sequence = 0;
    if (packet.size() >= 32) std::memcpy(&sequence, packet.data() + 28, sizeof sequence);
    std::lock_guard lock(mutex_);
    delivered_.push_back(sequence);
    if (!payload_intact(packet, sequence)) ++damaged_;
    co_return packet.size();
  }
  Result<std::string> name() const override { return std::string("utun9"); }
  Result<void> add_ipv6_address(const ip::address_v6&, unsigned) override { return {}; }
  Result<void> remove_ipv6_address(const ip::address_v6&) override { return {}; }

  // The first packet alone goes out until the rest is let go: the handshake it starts is
  // done before the flow, whose first packets would otherwise race the one the handshake
  // carries.
  void let_go() { go_ = true; }

  std::vector<std::uint32_t> delivered() const {
    std::lock_guard lock(mutex_);
    return delivered_;
  }
  std::size_t damaged() const {
    std::lock_guard lock(mutex_);
    return damaged_;
  }

 private:
  // Alternating, one packet to each peer.
  bool held() const { return next_ >= (alternating_ ? 2u : 1u) && !go_; }
  std::size_t write(std::span<std::uint8_t> buffer) {
    const std::uint32_t sequence = next_++;
    const Bytes packet =
        flow_packet(sequence, alternating_ ? alternating_destination(sequence) : 2);
    std::memcpy(buffer.data(), packet.data(), packet.size());
    return packet.size();
  }

  const std::uint32_t total_;
  const bool alternating_;
  std::uint32_t next_ = 0;
  bool paused_ = false;
  std::atomic<bool> go_{false};
  mutable std::mutex mutex_;
  std::vector<std::uint32_t> delivered_;
  std::size_t damaged_ = 0;
};

// Between the two nodes: passes every datagram on and sends every transport message from A a
// second time right behind it. Asked to, it sends B the last 3000 transport messages again
// in one burst: replays inside the window and behind it. The receiving session must drop
// every copy of a message it took.
class Forwarder {
 public:
  static constexpr std::size_t kHistory = 3000;

  Forwarder() {
    socket_.open(udp::v4());
    socket_.bind(udp::endpoint(ip::make_address("127.0.0.1"), 0));
    const int size = 32 << 20;
    (void)::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
  }
  ~Forwarder() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  udp::endpoint endpoint() const { return socket_.local_endpoint(); }

  void start(const udp::endpoint& a, const udp::endpoint& b) {
    thread_ = std::thread([this, a, b] { run(a, b); });
  }
  void replay() { replay_ = true; }
  std::uint64_t replayed() const { return replayed_; }

 private:
  void run(const udp::endpoint& a, const udp::endpoint& b) {
    std::vector<std::uint8_t> buffer(2048);
    std::deque<Bytes> history;
    while (!stop_) {
      if (replay_.exchange(false)) {
        boost::system::error_code ec;
        for (const auto& old : history) socket_.send_to(asio::buffer(old), b, 0, ec);
        replayed_ = history.size();
      }
      pollfd readable{socket_.native_handle(), POLLIN, 0};
      if (::poll(&readable, 1, 20) <= 0) continue;
      udp::endpoint from;
      boost::system::error_code ec;
      const std::size_t n = socket_.receive_from(asio::buffer(buffer), from, 0, ec);
      if (ec) continue;
      const std::span<const std::uint8_t> datagram(buffer.data(), n);
      const udp::endpoint to = from == a ? b : a;
      socket_.send_to(asio::buffer(datagram), to, 0, ec);
      const bool transport =
          from == a && n >= 32 && wireguard::load_le32(buffer.data()) == wireguard::kTypeData;
      if (!transport) continue;
      socket_.send_to(asio::buffer(datagram), to, 0, ec);
      history.emplace_back(datagram.begin(), datagram.end());
      if (history.size() > kHistory) history.pop_front();
    }
  }

  asio::io_context io_;
  udp::socket socket_{io_};
  std::atomic<bool> stop_{false};
  std::atomic<bool> replay_{false};
  std::atomic<std::uint64_t> replayed_{0};
  std::thread thread_;
};

// One node: its table with the other as its only peer, reached through `via`.
struct Node {
  Node(asio::io_context& io, const crypto::X25519Key& own, const crypto::X25519Key& peer_public,
       const char* tunnel_ip, const char* peer_ip, std::uint32_t session_index, std::uint32_t flow,
       bool alternating = false)
      : device(std::make_shared<FlowDevice>(flow, alternating)),
        sockets(*peer_socket::open_peer_sockets(io.get_executor(), 0, false)),
        own_private(own),
        peer_key{peer_public},
        tunnel(ip::make_address_v4(tunnel_ip)),
        peer(ip::make_address(peer_ip)),
        index(session_index) {}

  udp::endpoint endpoint() const {
    return udp::endpoint(ip::make_address("127.0.0.1"),
                         sockets->ipv4_socket.local_endpoint().port());
  }

  void add_peer(const udp::endpoint& via, runtime::Clock& clock) {
    add_peer(peer_key, peer, index, via, clock);
  }
  // Another peer besides the one the node was made with.
  void add_peer(const PeerKey& key, const ip::address& address, std::uint32_t session_index,
                const udp::endpoint& via, runtime::Clock& clock) {
    PeerSetup setup;
    setup.key = key;
    setup.device_name = "peer";
    setup.candidate_endpoints = {via};
    setup.routed_prefixes = {*IpNetwork::make(address, 32)};
    setup.session_index = session_index << 8;
    setup.tunnel_ip = address;
    const PeerState state = make_peer_state(own_private, setup, clock.now());
    table->peers.value.emplace(key, state);
    table->peer_by_index.value.emplace(setup.session_index, key);
    table->peer_by_endpoint.value.emplace(via, key);
    table->peer_by_relay_id.value.emplace(relay_id(key), key);
    table->route_table.value.insert(address, 32, key);
  }

  void start(asio::io_context& io, runtime::Clock& clock, std::shared_ptr<CryptoWorkers> workers) {
    ReceiverInputs inputs;
    inputs.table = table;
    inputs.sockets = sockets;
    inputs.device = device;
    inputs.clock = &clock;
    inputs.mesh_prefix = IpNetwork::make(tunnel, 24);
    inputs.tunnel_ip = tunnel;
    inputs.workers = workers;
    tasks.push_back(runtime::Task::spawn(io.get_executor(),
                                         run_tun_reader(device, table, sockets, clock, workers)));
    tasks.push_back(runtime::Task::spawn(io.get_executor(), run_udp_receiver(std::move(inputs))));
  }

  std::shared_ptr<FlowDevice> device;
  std::shared_ptr<peer_socket::PeerSockets> sockets;
  std::shared_ptr<PeerTable> table = std::make_shared<PeerTable>();
  crypto::X25519Key own_private;
  PeerKey peer_key;
  ip::address_v4 tunnel;
  ip::address peer;
  std::uint32_t index;
  std::vector<runtime::Task> tasks;
};

class PipelineTest : public ::testing::Test {
 protected:
  void start(std::uint32_t flow) {
    crypto::X25519Key a_private{}, b_private{};
    crypto::random_bytes(a_private);
    crypto::random_bytes(b_private);
    a.emplace(io, a_private, crypto::x25519_public_key(b_private), "10.90.0.1", "10.90.0.2", 1,
              flow);
    b.emplace(io, b_private, crypto::x25519_public_key(a_private), "10.90.0.2", "10.90.0.1", 2, 0);
    a->add_peer(forwarder.endpoint(), clock);
    b->add_peer(forwarder.endpoint(), clock);
    forwarder.start(a->endpoint(), b->endpoint());
    a->start(io, clock, workers);
    b->start(io, clock, workers);
    // Two threads, as the program runs its tasks: the reader and the receiver side by side.
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
    ASSERT_TRUE(tarnwick_test::eventually([&] { return !b->device->delivered().empty(); }));
    a->device->let_go();
  }

  void TearDown() override {
    for (auto* node : {&a, &b}) {
      if (*node) {
        for (const auto& task : (*node)->tasks) task.abort();
      }
    }
    for (auto* node : {&a, &b}) {
      if (*node) {
        for (const auto& task : (*node)->tasks)
          EXPECT_TRUE(tarnwick_test::eventually([&] { return task.finished(); }));
      }
    }
    io.stop();
    for (auto& thread : threads) thread.join();
  }

  runtime::Clock& clock = runtime::system_clock();
  std::shared_ptr<CryptoWorkers> workers = std::make_shared<CryptoWorkers>(3);
  asio::io_context io;
  Forwarder forwarder;
  std::optional<Node> a, b;
  std::vector<std::thread> threads;
};

TEST_F(PipelineTest, AHundredThousandPacketsOfOneFlowArriveOnceAndInOrder) {
  constexpr std::uint32_t kPackets = 100'000;
  start(kPackets);
  // Until the flow has stopped arriving.
  std::size_t seen = 0;
  ASSERT_TRUE(tarnwick_test::eventually(
      [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const std::size_t now = b->device->delivered().size();
        return std::exchange(seen, now) == now && now > 1;
      },
      std::chrono::seconds(60)));
  const auto delivered = b->device->delivered();
  std::size_t out_of_order = 0;
  std::size_t first_wrong = 0;
  for (std::size_t i = 1; i < delivered.size(); ++i) {
    if (delivered[i] > delivered[i - 1]) continue;
    if (out_of_order++ == 0) first_wrong = i;
  }
  EXPECT_EQ(out_of_order, 0u) << "first at " << first_wrong << ": " << delivered[first_wrong - 1]
                              << " then " << delivered[first_wrong];
  // Loopback drops some when a socket buffer runs full: on two busy cores, or in a slow
  // sanitizer build, more than half. Enough must arrive for the order to mean something.
  EXPECT_GT(delivered.size(), kPackets / 10);

  // The replays come in one burst, so they go through the workers too. Only messages that
  // were lost on the way the first time may get through now, once.
  forwarder.replay();
  ASSERT_TRUE(
      tarnwick_test::eventually([&] { return forwarder.replayed() == Forwarder::kHistory; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto all = b->device->delivered();
  EXPECT_LE(all.size() - delivered.size(), kPackets - delivered.size());
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "a packet arrived twice";
}

// The tasks end while batches are on the workers: they wait for them, and nothing they
// handed over outlives them (the sanitizer build checks the memory).
TEST_F(PipelineTest, TasksAbortedWhileBatchesAreOnTheWorkersEndCleanly) {
  start(std::numeric_limits<std::uint32_t>::max());
  ASSERT_TRUE(tarnwick_test::eventually([&] { return b->device->delivered().size() > 20'000; },
                                        std::chrono::seconds(60)));
  for (const auto& task : a->tasks) task.abort();
  for (const auto& task : b->tasks) task.abort();
  for (auto* node : {&a, &b}) {
    for (const auto& task : (*node)->tasks)
      ASSERT_TRUE(tarnwick_test::eventually([&] { return task.finished(); }));
  }
}

// One device's packets to two peers, nearly every one to another peer than the one before:
// the reader sends what it gathered for one peer before a packet for the other, which it read
// behind them, and every packet must still reach its own peer whole, and in order.
void alternate_between_two_peers(std::size_t worker_threads) {
  SCOPED_TRACE(testing::Message() << worker_threads << " workers");
  constexpr std::uint32_t kPackets = 30'000;
  runtime::Clock& clock = runtime::system_clock();
  auto workers = std::make_shared<CryptoWorkers>(worker_threads);
  asio::io_context io;
  std::array<crypto::X25519Key, 3> keys{};
  for (auto& key : keys) crypto::random_bytes(key);
  Node a(io, keys[0], crypto::x25519_public_key(keys[1]), "10.90.0.1", "10.90.0.2", 1, kPackets,
         true);
  Node b(io, keys[1], crypto::x25519_public_key(keys[0]), "10.90.0.2", "10.90.0.1", 2, 0);
  Node c(io, keys[2], crypto::x25519_public_key(keys[0]), "10.90.0.3", "10.90.0.1", 3, 0);
  a.add_peer(b.endpoint(), clock);
  a.add_peer(PeerKey{crypto::x25519_public_key(keys[2])}, ip::make_address("10.90.0.3"), 4,
             c.endpoint(), clock);
  b.add_peer(a.endpoint(), clock);
  c.add_peer(a.endpoint(), clock);
  for (Node* node : {&a, &b, &c}) node->start(io, clock, workers);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });
  // Both handshakes first: each peer's first packet starts its own.
  const bool both = tarnwick_test::eventually(
      [&] { return !b.device->delivered().empty() && !c.device->delivered().empty(); });
  if (both) {
    a.device->let_go();
    std::size_t seen = 0;
    EXPECT_TRUE(tarnwick_test::eventually(
        [&] {
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
          const std::size_t now = b.device->delivered().size() + c.device->delivered().size();
          return std::exchange(seen, now) == now && now > 2;
        },
        std::chrono::seconds(60)));
  }
  for (Node* node : {&a, &b, &c}) {
    for (const auto& task : node->tasks) task.abort();
  }
  for (Node* node : {&a, &b, &c}) {
    for (const auto& task : node->tasks)
      EXPECT_TRUE(tarnwick_test::eventually([&] { return task.finished(); }));
  }
  io.stop();
  for (auto& thread : threads) thread.join();
  ASSERT_TRUE(both) << "the handshakes did not complete";

  for (const auto& [node, to] : {std::pair{&b, 2}, std::pair{&c, 3}}) {
    const auto delivered = node->device->delivered();
    EXPECT_EQ(node->device->damaged(), 0u) << "at 10.90.0." << to;
    std::size_t strangers = 0, out_of_order = 0;
    for (std::size_t i = 0; i < delivered.size(); ++i) {
      if (alternating_destination(delivered[i]) != to) ++strangers;
      if (i > 0 && delivered[i] <= delivered[i - 1]) ++out_of_order;
    }
    EXPECT_EQ(strangers, 0u) << "at 10.90.0." << to;
    EXPECT_EQ(out_of_order, 0u) << "at 10.90.0." << to;
    // Loopback drops some when a socket buffer runs full; enough must arrive to mean something.
    // Under the sanitizers on a busy machine fewer than one in twenty arrive (565 of 30,000
    // seen), which still alternates between the peers hundreds of times.
    EXPECT_GT(delivered.size(), kPackets / 100) << "at 10.90.0." << to;
  }
}

TEST(PipelineTwoPeers, PacketsThatAlternateBetweenTwoPeersEachArriveWholeAndInOrder) {
  for (std::size_t threads : {0u, 3u}) alternate_between_two_peers(threads);
}

}  // namespace
}  // namespace tarnwick_core::dataplane
