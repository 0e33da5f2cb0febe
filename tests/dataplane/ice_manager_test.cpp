// The ICE path manager of two devices on loopback, driven tick by tick on a hand-moved clock:
// each device's agent for the other, its signals carried across by the test as the
// coordination server would, its STUN datagrams on real UDP sockets.
#include "dataplane/ice_manager.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "crypto/random.hpp"
#include "crypto/x25519.hpp"
#include "ice/stun.hpp"
#include "support/coro.hpp"
#include "support/recording.hpp"

namespace {

using namespace tarnwick_core;
using namespace tarnwick_core::dataplane;
using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace ip = asio::ip;
using ip::udp;

struct Device {
  crypto::X25519Key private_key{};
  PeerKey key;
  std::shared_ptr<PeerTable> table = std::make_shared<PeerTable>();
  std::shared_ptr<peer_socket::PeerSockets> sockets;
  std::shared_ptr<nat_probe::LocalCandidates> locals =
      std::make_shared<nat_probe::LocalCandidates>();
  std::shared_ptr<nat_probe::ControlOutboxSlot> slot =
      std::make_shared<nat_probe::ControlOutboxSlot>();
  std::shared_ptr<nat_probe::ControlOutbox> outbox = std::make_shared<nat_probe::ControlOutbox>();
  udp::endpoint host;
  tarnwick_test::LogLines lines;
  std::unique_ptr<IceManager> manager;
  IceContext context;

  Device(asio::io_context& io, runtime::Clock& clock) {
    crypto::random_bytes(private_key);
    key.bytes = crypto::x25519_public_key(private_key);
    auto opened = peer_socket::bind_peer_socket(io.get_executor(),
                                                udp::endpoint(ip::make_address("127.0.0.1"), 0));
    sockets = std::make_shared<peer_socket::PeerSockets>(
        peer_socket::PeerSockets{std::move(*opened), std::nullopt});
    host = sockets->ipv4_socket.local_endpoint();
    locals->entries.push_back({host, std::nullopt});
    slot->sender = outbox;
    context = IceContext{table,     locals, std::nullopt,
                         key.bytes, &clock, [this](std::string_view line) { lines.add(line); }};
  }
  void start_manager(std::vector<udp::endpoint> ipv6 = {}) {
    IceManagerInputs in;
    in.ipv6_host_candidates = std::move(ipv6);
    in.context = context;
    in.sockets = sockets;
    in.control_outbox = slot;
    in.private_key = crypto::SecretBytes<32>(private_key);
    manager = std::make_unique<IceManager>(std::move(in));
  }
  PeerState& peer() { return table->peers.value.begin()->second; }
};

class IceManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (Device* d : {&a, &b}) d->start_manager();
  }

  // Each device lists the other at a made-up address: only ICE can find the real one.
  void list_each_other() {
    tarnwick_test::run_to_end(io, [this]() -> asio::awaitable<void> {
      for (auto [self, other] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
        PeerSetup setup;
        setup.key = other->key;
        setup.candidate_endpoints = {listed};
        setup.session_index = 1 << 8;
        setup.tunnel_ip = ip::make_address("10.77.0.9");
        PeerState state = make_peer_state(self->private_key, setup, clock.now());
        state.cells->endpoint.value = listed;
        state.cells->ice = co_await start_peer_agent(self->context, other->key);
        co_await insert_peer(*self->table, other->key, state);
      }
    }());
  }

  // What the receiver does with a STUN datagram: the agent that takes it handles it.
  void pump(Device& d) {
    std::array<std::uint8_t, 2048> buffer{};
    for (;;) {
      udp::endpoint from;
      boost::system::error_code ec;
      const std::size_t n = d.sockets->ipv4_socket.receive_from(asio::buffer(buffer), from, 0, ec);
      if (ec) return;
      const std::span<const std::uint8_t> datagram(buffer.data(), n);
      auto message = ice::decode_stun(datagram);
      if (!message) continue;
      IceState& ice = d.peer().cells->ice;
      if (ice.accepts_stun(*message, datagram))
        ice.handle_stun(*message, datagram, clock.now(), from, d.host);
    }
  }

  // The coordination server's part: every queued signal reaches the other device.
  void carry_signals(Device& from, Device& to) {
    while (auto message = from.outbox->queue().try_pop()) {
      const auto& signal = std::get<client::Signal>(*message);
      ++carried;
      if (!carry) continue;
      tarnwick_test::run_to_end(io, apply_incoming_signal(to.context, peer_key_text(from.key),
                                                          signal.payload, to.private_key));
    }
  }

  void run(std::chrono::milliseconds period) {
    for (auto end = clock.now() + period; clock.now() < end;) {
      clock.advance(kIceTick);
      for (Device* d : {&a, &b}) tarnwick_test::run_to_end(io, d->manager->tick(clock.now()));
      pump(a);
      pump(b);
      carry_signals(a, b);
      carry_signals(b, a);
    }
  }

  asio::io_context io;
  runtime::ManualClock clock;
  Device a{io, clock};
  Device b{io, clock};
  udp::endpoint listed{ip::make_address("192.0.2.44"), 51820};
  bool carry = true;
  int carried = 0;
};

// A control queue that stays full (thousands of peers starting their checks at once) costs one
// line a minute, however many signals are dropped.
TEST_F(IceManagerTest, AFullSignalQueueIsReportedOnceAMinute) {
  a.outbox = std::make_shared<nat_probe::ControlOutbox>(1);
  a.slot->sender = a.outbox;
  tarnwick_test::run_to_end(io, [this]() -> asio::awaitable<void> {
    for (int n = 1; n <= 5; ++n) {
      crypto::X25519Key other{};
      crypto::random_bytes(other);
      PeerSetup setup;
      setup.key.bytes = crypto::x25519_public_key(other);
      setup.candidate_endpoints = {listed};
      setup.session_index = static_cast<std::uint32_t>(n) << 8;
      setup.tunnel_ip = ip::make_address(fmt::format("10.77.0.{}", 10 + n));
      PeerState state = make_peer_state(a.private_key, setup, clock.now());
      state.cells->ice = co_await start_peer_agent(a.context, setup.key);
      co_await insert_peer(*a.table, setup.key, state);
    }
  }());
  for (int i = 0; i < 40; ++i) {
    clock.advance(kIceTick);
    tarnwick_test::run_to_end(io, a.manager->tick(clock.now()));
  }
  EXPECT_EQ(a.lines.count_prefix("[tarnwick] ice: signal queue full"), 1) << a.lines.all();
}

TEST_F(IceManagerTest, TwoPeersFindEachOtherAndTheNominationBecomesTheEndpoint) {
  list_each_other();
  run(3s);
  for (auto [self, other] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
    PeerCells& cells = *self->peer().cells;
    EXPECT_EQ(cells.endpoint.value, other->host);
    EXPECT_EQ(cells.ice.nominated, other->host);
    EXPECT_TRUE(cells.ice.state_name == "connected" || cells.ice.state_name == "completed")
        << cells.ice.state_name;
    EXPECT_EQ(self->table->peer_by_endpoint.value.at(other->host), other->key);
    EXPECT_FALSE(cells.no_direct_path_since.value);
    EXPECT_EQ(self->lines.count(fmt::format("[tarnwick] ice: peer {}... nominated {} (was {})",
                                            short_key(other->key), endpoint_text(other->host),
                                            endpoint_text(listed))),
              1);
    EXPECT_EQ(self->lines.count_prefix("[tarnwick] ice: connection state -> Checking"), 1);
  }
  // The credentials were logged once, whatever the re-announces.
  EXPECT_EQ(a.lines.count_prefix("[tarnwick] ice: -> creds ufrag="), 1);
}

TEST_F(IceManagerTest, APathThroughTheMeshItselfIsNeverNominated) {
  // A's mesh covers loopback: B's address there would carry the mesh over itself.
  a.context.mesh_prefix = IpNetwork::make(ip::make_address("127.0.0.0"), 8);
  a.start_manager();
  list_each_other();
  run(5s);
  PeerCells& cells = *a.peer().cells;
  EXPECT_EQ(cells.endpoint.value, listed);
  EXPECT_EQ(
      a.lines.count(fmt::format(
          "[tarnwick] ice: peer {}... nominated {}, which is inside the tunnel (a mesh address "
          "or a route this device accepted) - refused, ICE keeps looking",
          short_key(b.key), endpoint_text(b.host))),
      1);
}

TEST_F(IceManagerTest, ARouteAcceptedLaterRefusesTheNominatedPath) {
  list_each_other();
  run(3s);
  ASSERT_EQ(a.peer().cells->ice.nominated, b.host);
  a.table->route_table.value.insert(ip::make_address("127.0.0.0"), 8, b.key);
  tarnwick_test::run_to_end(io, refuse_paths_inside_routes(a.context));
  EXPECT_EQ(a.lines.count(fmt::format(
                "[tarnwick] ice: peer {}... path {} is now inside a route this device accepted - "
                "refused, ICE keeps looking",
                short_key(b.key), endpoint_text(b.host))),
            1);
  run(3s);
  EXPECT_FALSE(a.peer().cells->ice.nominated);
  EXPECT_EQ(a.lines.count(
                fmt::format("[tarnwick] ice: lost the nominated path {}", endpoint_text(b.host))),
            1);
}

TEST_F(IceManagerTest, ASilentPeerIsReannouncedWithBackOffAndFallsBackToTheRelay) {
  carry = false;
  list_each_other();
  a.table->relay_connected = true;
  // Announces (credentials and one candidate each, from both) at once, then 5, 15, 35 s after
  // the agents were made.
  run(4s);
  EXPECT_EQ(carried, 4);
  run(12s);
  EXPECT_EQ(carried, 12);
  EXPECT_TRUE(a.peer().cells->on_relay);
  EXPECT_FALSE(b.peer().cells->on_relay);  // no relay there
  EXPECT_EQ(a.lines.count(fmt::format(
                "[tarnwick] relay: peer {}... has no direct path after 15s - falling back to the "
                "relay",
                short_key(b.key))),
            1);
  EXPECT_EQ(b.lines.count_prefix("[tarnwick] peer "), 1);  // the TARNWICK_RELAY_URL warning
  run(20s);
  EXPECT_EQ(carried, 16);
  EXPECT_EQ(b.lines.count_prefix("[tarnwick] peer "), 1);  // once per run
  a.table->relay_connected = false;
  run(1s);
  EXPECT_FALSE(a.peer().cells->on_relay);
  EXPECT_EQ(a.lines.count(fmt::format(
                "[tarnwick] relay: peer {}... relay is gone - returning to the direct path",
                short_key(b.key))),
            1);
}

TEST_F(IceManagerTest, IPv6IsOfferedOnceAfterFiveSecondsWithoutAPathAndNotUnderAnExitNode) {
  const udp::endpoint v6(ip::make_address("2001:db8::7"), 51820);
  a.start_manager({v6});
  b.start_manager({v6});
  carry = false;
  list_each_other();
  // b accepts an exit node: IPv6 to the internet is blocked there, so it offers none.
  b.table->route_table.value.insert(ip::make_address("0.0.0.0"), 0, a.key);
  run(4s);
  EXPECT_FALSE(a.peer().cells->ipv6_offered);
  run(2s);
  EXPECT_TRUE(a.peer().cells->ipv6_offered);
  EXPECT_FALSE(b.peer().cells->ipv6_offered);
  const std::string line = fmt::format(
      "[tarnwick] ipv6: peer {}... has no direct IPv4 path after 5s - offering IPv6 "
      "[[2001:db8::7]:51820]",
      short_key(b.key));
  EXPECT_EQ(a.lines.count(line), 1);
  EXPECT_EQ(a.peer().cells->ice.local_candidate_sdps.size(), 2u);
  run(20s);
  EXPECT_EQ(a.lines.count(line), 1);
  EXPECT_EQ(b.lines.count_prefix("[tarnwick] ipv6: "), 0);
}

TEST_F(IceManagerTest, ThePeerComesBackFromTheRelayOnceICEFindsAPath) {
  carry = false;
  list_each_other();
  a.table->relay_connected = true;
  run(16s);
  ASSERT_TRUE(a.peer().cells->on_relay);
  carry = true;
  run(21s);  // the next re-announce is at 35 s
  EXPECT_FALSE(a.peer().cells->on_relay);
  EXPECT_EQ(a.lines.count(fmt::format(
                "[tarnwick] relay: peer {}... has a direct path again - leaving the relay",
                short_key(b.key))),
            1);
}

TEST_F(IceManagerTest, SignalsThatCannotBeOpenedOrPlacedAreLoggedAndDropped) {
  list_each_other();
  struct Case {
    std::string from, payload, line;
  };
  const std::string b_text = peer_key_text(b.key);
  const Case cases[] = {
      {"!!!", "x", "[tarnwick] signal from unparseable public key, dropping"},
      {"AAAA", "x", "[tarnwick] signal from wrong-length public key, dropping"},
      {b_text, "AAAAAAAAAAAAAAAA",
       fmt::format("[tarnwick] failed to open signal from {}...: sealed payload too short to "
                   "contain a nonce",
                   short_key(b.key))},
  };
  for (const Case& c : cases) {
    tarnwick_test::run_to_end(io,
                              apply_incoming_signal(a.context, c.from, c.payload, a.private_key));
    EXPECT_EQ(a.lines.count(c.line), 1) << c.line;
  }
  // A sealed signal from a device that is not a peer.
  crypto::X25519Key stranger{};
  crypto::random_bytes(stranger);
  const auto stranger_key = crypto::x25519_public_key(stranger);
  auto sealed = signal::seal_signal(stranger, a.key.bytes, signal::Creds{"u", "p"});
  tarnwick_test::run_to_end(
      io, apply_incoming_signal(a.context, signal::encode_key_b64(stranger_key), *sealed,
                                a.private_key));
  EXPECT_EQ(a.lines.count_prefix("[tarnwick] ice: signal from "), 1);
  // A candidate inside the mesh is never handed to the agent, and logged once.
  a.context.mesh_prefix = IpNetwork::make(ip::make_address("10.77.0.0"), 16);
  auto inside = signal::seal_signal(b.private_key, a.key.bytes,
                                    signal::Candidate{"candidate:1 1 udp 5 10.77.0.2 9 typ host"});
  for (int i = 0; i < 2; ++i)
    tarnwick_test::run_to_end(io, apply_incoming_signal(a.context, b_text, *inside, a.private_key));
  EXPECT_EQ(
      a.lines.count_prefix("[tarnwick] ice: ignoring candidate candidate:1 1 udp 5 10.77.0.2"), 1);
  auto garbled = signal::seal_signal(b.private_key, a.key.bytes, signal::Candidate{"nonsense"});
  tarnwick_test::run_to_end(io, apply_incoming_signal(a.context, b_text, *garbled, a.private_key));
  EXPECT_EQ(a.lines.count_prefix("[tarnwick] ice: unparseable remote candidate nonsense: "), 1);
}

TEST_F(IceManagerTest, NewCredentialsFromAnOldEnoughAgentRestartICE) {
  list_each_other();
  const std::string b_text = peer_key_text(b.key);
  auto send_creds = [&](const char* ufrag) {
    auto sealed = signal::seal_signal(b.private_key, a.key.bytes, signal::Creds{ufrag, "pw"});
    tarnwick_test::run_to_end(io, apply_incoming_signal(a.context, b_text, *sealed, a.private_key));
  };
  send_creds("first");
  clock.advance(9s);
  send_creds("second");  // 9 s old: applied without a restart
  EXPECT_EQ(a.lines.count_prefix("[tarnwick] ice: peer "), 0);
  clock.advance(1s);
  send_creds("third");
  EXPECT_EQ(a.lines.count_prefix(fmt::format(
                "[tarnwick] ice: peer {}... restarted ICE (creds ufrag=third)", short_key(b.key))),
            1);
  send_creds("third");  // the same again: no second restart
  EXPECT_EQ(a.lines.count_prefix("[tarnwick] ice: peer "), 1);
}

// The logged-signal table is pruned in one pass over each side; it keeps exactly what the
// pass that compared every entry with every peer kept: with more entries than listed peers,
// the entries of listed peers (their forms untouched); otherwise everything.
TEST(LoggedSignals, PruningKeepsWhatComparingEveryEntryWithEveryPeerKept) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);
  std::vector<PeerKey> pool(40);
  for (PeerKey& key : pool) crypto::random_bytes(key.bytes);
  LoggedSignals logged;
  std::unordered_map<PeerKey, std::set<std::string>, PeerKeyHash> reference;
  for (int round = 0; round < 500; ++round) {
    std::vector<std::pair<PeerKey, PeerState>> peers;
    for (const PeerKey& key : pool) {
      if (rng() % 3 == 0) peers.emplace_back(key, PeerState{});
    }
    for (int n = static_cast<int>(rng() % 8); n > 0; --n) {
      const PeerKey& key = pool[rng() % pool.size()];
      const std::string form = fmt::format("creds ufrag={}", rng() % 5);
      logged.of(key).insert(form);
      reference[key].insert(form);
    }
    logged.prune(peers);
    if (reference.size() > peers.size()) {
      std::erase_if(reference, [&](const auto& entry) {
        return std::none_of(peers.begin(), peers.end(),
                            [&](const auto& p) { return p.first == entry.first; });
      });
    }
    ASSERT_EQ(logged.size(), reference.size()) << "round " << round;
    for (const auto& [key, forms] : reference) {
      ASSERT_TRUE(logged.contains(key)) << "round " << round;
      EXPECT_EQ(logged.of(key), forms) << "round " << round;
    }
  }
}

}  // namespace
