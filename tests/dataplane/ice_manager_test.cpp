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
#include "util/base64.hpp"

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
  bool cut_off = false;  // reads nothing: the path to it is dead
  std::vector<runtime::Instant> delivered;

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
    list(a, b);
    list(b, a);
  }
  // `self` lists `other`, as the peer-list application would; then the signals kept for it are
  // handed over.
  void list(Device& self, Device& other) {
    tarnwick_test::run_to_end(io, [&]() -> asio::awaitable<void> {
      PeerSetup setup;
      setup.key = other.key;
      setup.candidate_endpoints = {listed};
      setup.session_index = 1 << 8;
      setup.tunnel_ip = ip::make_address("10.77.0.9");
      PeerState state = make_peer_state(self.private_key, setup, clock.now());
      state.cells->endpoint.value = listed;
      state.cells->ice = co_await start_peer_agent(self.context, other.key);
      co_await insert_peer(*self.table, other.key, state);
      co_await hand_over_early_signals(self.context);
    }());
  }

  // What the receiver does with a STUN datagram: the agent that takes it handles it. With
  // `wireguard`, the peer's session takes the rest and its answers go back where they came
  // from; a packet it opens is noted in `delivered`. A device cut off reads and drops all.
  void pump(Device& d) {
    std::array<std::uint8_t, 2048> buffer{};
    std::array<std::uint8_t, 2048> out{};
    for (;;) {
      udp::endpoint from;
      boost::system::error_code ec;
      const std::size_t n = d.sockets->ipv4_socket.receive_from(asio::buffer(buffer), from, 0, ec);
      if (ec) return;
      if (d.cut_off) continue;
      const std::span<const std::uint8_t> datagram(buffer.data(), n);
      auto message = ice::decode_stun(datagram);
      if (!message) {
        if (!wireguard) continue;
        const auto result = d.peer().cells->session->decapsulate(from.address(), datagram, out);
        if (result.type == wireguard::SessionResult::Type::WriteToNetwork)
          d.sockets->ipv4_socket.send_to(asio::buffer(result.bytes.data(), result.bytes.size()),
                                         from);
        if (result.type == wireguard::SessionResult::Type::WriteToTunnelV4)
          d.delivered.push_back(clock.now());
        continue;
      }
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
      if (wireguard) {
        // The timer task's part: a packet held until keys exist goes out.
        for (auto [self, other] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
          std::array<std::uint8_t, 2048> out{};
          const auto result = self->peer().cells->session->tick_timers(out);
          if (result.type == wireguard::SessionResult::Type::WriteToNetwork)
            self->sockets->ipv4_socket.send_to(
                asio::buffer(result.bytes.data(), result.bytes.size()), other->host);
        }
      }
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
  bool wireguard = false;
  int carried = 0;
};

// A 28-byte IPv4 packet (an ICMP echo header behind a bare IP header).
std::vector<std::uint8_t> ping_packet() {
  std::vector<std::uint8_t> packet(28);
  packet[0] = 0x45;
  packet[3] = 28;
  packet[9] = 1;
  return packet;
}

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
      io, apply_incoming_signal(a.context, key_to_base64(stranger_key, Base64Form::kStandard),
                                *sealed, a.private_key));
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

// The first packet waits in the session for a handshake that went to a listed address leading
// nowhere; the nomination starts one over the path just found, and the packet follows it at
// once instead of after the session's retry time-out.
TEST_F(IceManagerTest, ANominationStartsAHandshakeAndTheHeldPacketFollowsIt) {
  wireguard = true;
  list_each_other();
  {
    std::array<std::uint8_t, 2048> out{};
    const auto packet = ping_packet();
    const auto result = a.peer().cells->session->encapsulate(packet, out);
    ASSERT_EQ(result.type, wireguard::SessionResult::Type::WriteToNetwork);  // the initiation
  }
  std::optional<runtime::Instant> nominated;
  for (int i = 0; i < 100 && b.delivered.empty(); ++i) {
    run(kIceTick);
    if (!nominated && a.peer().cells->ice.nominated) nominated = clock.now();
  }
  ASSERT_TRUE(nominated) << a.lines.all();
  ASSERT_EQ(b.delivered.size(), 1u) << a.lines.all();
  EXPECT_LE(b.delivered.front() - *nominated, 1s);
  // Keys made over the path stay: a renewed nomination of the same address starts nothing.
  run(2s);
  EXPECT_EQ(b.delivered.size(), 1u);
}

// Signals that beat the peer list are kept and handed to the agent the list brings, so the
// path is found at once rather than after the peer's next re-announce, 5 s on.
TEST_F(IceManagerTest, SignalsBeforeThePeerListAreKeptAndHandedOver) {
  a.context.early_signals = std::make_shared<EarlySignals>();
  list(b, a);
  // B's manager sends its credentials and candidate; A has no peers yet.
  clock.advance(kIceTick);
  tarnwick_test::run_to_end(io, b.manager->tick(clock.now()));
  carry_signals(b, a);
  EXPECT_EQ(a.lines.count(fmt::format("[tarnwick] ice: signal from {}... but that peer isn't in "
                                      "the peer list yet - keeping it for 10s in case the list "
                                      "brings the peer",
                                      short_key(b.key))),
            1)
      << a.lines.all();
  EXPECT_EQ(a.lines.count_prefix("[tarnwick] ice: signal from "), 1);  // a line a minute
  clock.advance(1s);
  list(a, b);
  EXPECT_EQ(a.lines.count_prefix("[tarnwick] ice: <- creds ufrag="), 1);
  EXPECT_TRUE(a.peer().cells->ice.agent->remote_credentials());
  run(1500ms);  // B's next re-announce would be 5 s after its agent was made
  EXPECT_EQ(a.peer().cells->ice.nominated, b.host) << a.lines.all();
  EXPECT_EQ(b.peer().cells->ice.nominated, a.host) << b.lines.all();
}

// A's first announce went out before B was connected, so the server passed it nowhere; B's
// credentials, new to A, make A announce again at once rather than at its next re-announce,
// 5 s after its agent was made.
TEST_F(IceManagerTest, CredentialsOfANewAgentAreAnsweredAtOnce) {
  list(a, b);
  clock.advance(kIceTick);
  tarnwick_test::run_to_end(io, a.manager->tick(clock.now()));
  int lost = 0;
  while (a.outbox->queue().try_pop()) ++lost;
  ASSERT_GT(lost, 0);
  list(b, a);
  run(1500ms);
  EXPECT_EQ(a.peer().cells->ice.nominated, b.host) << a.lines.all();
  EXPECT_EQ(b.peer().cells->ice.nominated, a.host) << b.lines.all();
  // Known credentials are not answered: the two agents do not keep announcing to each other.
  const int after_nomination = carried;
  run(3s);
  EXPECT_EQ(carried, after_nomination);
}

TEST(EarlySignals, KeepsAFewPerDeviceForAFewSecondsAndCountsWhatItDrops) {
  runtime::ManualClock clock;
  EarlySignals early;
  auto key = [](std::uint8_t n) {
    PeerKey k;
    k.bytes[0] = n;
    return k;
  };
  auto creds = [](int n) { return signal::IceSignal{signal::Creds{std::to_string(n), "p"}}; };
  // The oldest go beyond the per-device bound.
  for (int n = 0; n < 10; ++n) early.keep(key(1), creds(n), clock.now());
  auto taken = early.take(key(1), clock.now());
  ASSERT_EQ(taken.size(), kEarlySignalsPerPeer);
  EXPECT_EQ(std::get<signal::Creds>(taken.front()).ufrag, "2");
  EXPECT_EQ(std::get<signal::Creds>(taken.back()).ufrag, "9");
  EXPECT_TRUE(early.take(key(1), clock.now()).empty());
  auto report = early.drop_report(clock.now());
  ASSERT_TRUE(report);
  EXPECT_EQ(report->count, 2u);
  EXPECT_EQ(report->last_from, key(1));
  // Past their lifetime they are gone, and the next report is a minute after the last.
  early.keep(key(2), creds(0), clock.now());
  clock.advance(kEarlySignalLifetime);
  EXPECT_TRUE(early.waiting(clock.now()).empty());
  EXPECT_TRUE(early.take(key(2), clock.now()).empty());
  EXPECT_FALSE(early.drop_report(clock.now()));
  clock.advance(50s);
  report = early.drop_report(clock.now());
  ASSERT_TRUE(report);
  EXPECT_EQ(report->count, 1u);
  // Beyond the bound on devices, the one heard from least recently goes whole.
  for (std::size_t n = 0; n <= kEarlySignalPeers; ++n) {
    early.keep(key(static_cast<std::uint8_t>(n + 10)), creds(0), clock.now());
    early.keep(key(static_cast<std::uint8_t>(n + 10)), creds(1), clock.now());
    clock.advance(1ms);
  }
  EXPECT_EQ(early.waiting(clock.now()).size(), kEarlySignalPeers);
  EXPECT_TRUE(early.take(key(10), clock.now()).empty());
  EXPECT_EQ(early.take(key(11), clock.now()).size(), 2u);
}

// A nominated path that stops answering while traffic goes out is in doubt within seconds,
// and traffic takes the relay; the logs and the path's consent time-out stay as they were,
// and the doubt ends as soon as the path answers again.
TEST_F(IceManagerTest, APathThatStopsAnsweringIsDoubtedUntilItAnswersAgain) {
  list_each_other();
  a.table->relay_connected = true;
  run(3s);
  ASSERT_EQ(a.peer().cells->ice.nominated, b.host);
  PeerCells& cells = *a.peer().cells;
  auto traffic = [&](std::chrono::milliseconds period) {
    for (auto end = clock.now() + period; clock.now() < end;) {
      cells.traffic.tx_bytes += 100;
      run(kIceTick);
    }
  };
  traffic(3s);  // answered checks: no doubt
  EXPECT_FALSE(cells.path_in_doubt);
  a.cut_off = b.cut_off = true;
  const auto cut = clock.now();
  while (!cells.path_in_doubt && clock.now() - cut < 10s) traffic(kIceTick);
  EXPECT_LE(clock.now() - cut, 2500ms);
  EXPECT_FALSE(cells.on_relay);
  EXPECT_EQ(a.lines.count_prefix("[tarnwick] relay: "), 0);
  EXPECT_EQ(a.lines.count_prefix("[tarnwick] ice: connection state -> Disconnected"), 0);
  traffic(3s);
  EXPECT_TRUE(cells.path_in_doubt);
  a.cut_off = b.cut_off = false;
  const auto restored = clock.now();
  while (cells.path_in_doubt && clock.now() - restored < 10s) traffic(kIceTick);
  EXPECT_LE(clock.now() - restored, 1500ms);
  EXPECT_EQ(cells.ice.nominated, b.host);
  EXPECT_EQ(a.lines.count_prefix("[tarnwick] ice: connection state -> Disconnected"), 0);
  EXPECT_EQ(a.lines.count_prefix("[tarnwick] relay: "), 0);
}

// Without traffic a path is not checked beyond its consent checks, and one whose consent runs
// out is given up when it always was, relay fallback 15 s after that.
TEST_F(IceManagerTest, AQuietPathIsLeftToItsConsentChecks) {
  list_each_other();
  a.table->relay_connected = true;
  run(3s);
  ASSERT_EQ(a.peer().cells->ice.nominated, b.host);
  a.cut_off = b.cut_off = true;
  run(10s);
  EXPECT_FALSE(a.peer().cells->path_in_doubt);
  run(7s);
  EXPECT_EQ(a.lines.count_prefix("[tarnwick] ice: lost the nominated path"), 1);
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
    PeerMap peers;
    for (const PeerKey& key : pool) {
      if (rng() % 3 == 0) peers.emplace(key, PeerState{});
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
