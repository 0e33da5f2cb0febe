// ICE across two NATs: the time from both tunnels started to the first nominated pair and to
// the first ping over the mesh (pinging from the start), over 10 runs of the two-NAT lab
// (support/nat_mesh.hpp); the time from a block between the NATs to the first ping answered
// over the relay, median of 3; and
// the receiver's STUN hand-off per datagram (decode, find the agent that takes it) with 1 and
// 10,000 peers, for a check, a response to one of our checks and a stranger's check, beside a
// plain scan of every agent as the hand-off did it before the table's STUN index.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/io_context.hpp>

#include "crypto/random.hpp"
#include "crypto/x25519.hpp"
#include "dataplane/receiver.hpp"
#include "ice/candidate.hpp"
#include "ice/ice_state.hpp"
#include "ice/stun.hpp"
#include "support/coro.hpp"
#include "support/nat_mesh.hpp"
#include "support/netns.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace asio = boost::asio;
using namespace tarnwick_core;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

enum class Kind { check, response, stranger };

// A table of `count` peers, each with an agent that knows its peer's credentials and has one
// check in flight; returns, for the agent `target` peers in, a check as its peer would send
// it, a response to its check, or a check for an agent that is not there.
std::vector<std::uint8_t> fill_table(dataplane::PeerTable& table, std::size_t count,
                                     std::size_t target, Kind kind) {
  crypto::X25519Key own{};
  crypto::random_bytes(own);
  const auto own_public = crypto::x25519_public_key(own);
  std::vector<std::uint8_t> check;
  const auto now = runtime::system_clock().now();
  for (std::size_t i = 0; i < count; ++i) {
    dataplane::PeerSetup setup;
    crypto::random_bytes(setup.key.bytes);
    setup.candidate_endpoints = {asio::ip::udp::endpoint(asio::ip::make_address("192.0.2.1"), 9)};
    setup.session_index = static_cast<std::uint32_t>(i + 1) << 8;
    setup.tunnel_ip = asio::ip::make_address("10.77.0.2");
    auto state = dataplane::make_peer_state(own, setup, now);
    state.cells->ice = ice::new_ice_agent(own_public, setup.key.bytes, now);
    ice::enter_stun_owners(state.cells->ice, *table.stun_owners, setup.key.bytes);
    const ice::Credentials theirs = ice::random_credentials();
    state.cells->ice.agent->set_remote_credentials(theirs.ufrag, theirs.pwd);
    // One host candidate each way: the first timeout opens a check.
    (void)state.cells->ice.agent->add_local_candidate(
        *ice::make_host_candidate(asio::ip::udp::endpoint(asio::ip::make_address("192.0.2.7"), 9)));
    state.cells->ice.agent->add_remote_candidate(
        *ice::make_host_candidate(asio::ip::udp::endpoint(asio::ip::make_address("192.0.2.8"), 9)));
    state.cells->ice.handle_timeout(now);
    table.peers.value.emplace(setup.key, state);
  }
  // The target is found by its position in the map's own order.
  auto it = table.peers.value.begin();
  std::advance(it, static_cast<std::ptrdiff_t>(std::min(target, count - 1)));
  const ice::Agent& agent = *it->second.cells->ice.agent;
  switch (kind) {
    case Kind::check:
    case Kind::stranger: {
      const ice::Credentials stranger = ice::random_credentials();
      const ice::Credentials& local = kind == Kind::check ? agent.local_credentials() : stranger;
      check =
          ice::StunWriter(ice::StunClass::request, ice::kBindingMethod, ice::new_transaction_id())
              .username(local.ufrag + ":" + agent.remote_credentials()->ufrag)
              .priority(1)
              .ice_controlled(7)
              .finish(std::string_view(local.pwd), true);
      break;
    }
    case Kind::response:
      check =
          ice::StunWriter(ice::StunClass::success, ice::kBindingMethod, agent.transactions().at(0))
              .xor_mapped_address(asio::ip::udp::endpoint(asio::ip::make_address("192.0.2.7"), 9))
              .finish(std::string_view(agent.remote_credentials()->pwd), true);
      break;
  }
  return check;
}

// The hand-off before the index: every agent asked in turn.
asio::awaitable<std::optional<dataplane::PeerState>> scan_owner(
    dataplane::PeerTable& table, const ice::StunMessage& message,
    std::span<const std::uint8_t> datagram) {
  const auto snapshot = co_await dataplane::snapshot_peers(table);
  for (const auto& [key, peer] : snapshot) {
    auto ice = co_await peer.cells->ice_lock.lock();
    if (peer.cells->ice.accepts_stun(message, datagram)) co_return peer;
  }
  co_return std::nullopt;
}

// Nanoseconds per datagram to decode it and find the agent that takes it.
double handoff_ns(std::size_t peers, std::size_t target, Kind kind, bool scan, int rounds) {
  asio::io_context io;
  dataplane::PeerTable table;
  const auto datagram = fill_table(table, peers, target, kind);
  return tarnwick_test::run_to_end(io, [&]() -> asio::awaitable<double> {
    const auto start = Clock::now();
    for (int i = 0; i < rounds; ++i) {
      auto message = ice::decode_stun(datagram);
      std::optional<dataplane::PeerState> owner;
      if (scan) {
        owner = co_await scan_owner(table, *message, datagram);
      } else {
        owner = co_await dataplane::stun_owner(table, *message, datagram);
      }
      if (owner.has_value() != (kind != Kind::stranger))
        throw std::runtime_error("the hand-off chose the wrong agent");
    }
    co_return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / rounds;
  }());
}

struct Run {
  double nominated_ms = 0, ping_ms = 0;
};

// One ping from `from` to `to`'s mesh address, answered within a second.
// One ping and its answer within `wait` seconds.
bool ping_once(tarnwick_test::NatMesh& mesh, const tarnwick_test::NatDevice& from,
               const tarnwick_test::NatDevice& to, double wait = 1) {
  return mesh.lab.exec(from.ns,
                       fmt::format("ping -c 1 -W {} {} >/dev/null 2>&1", wait, to.mesh_ip)) == 0;
}

// Pings from the start on, as an application would, beside a watch on the nomination lines.
std::optional<Run> connect_once(int index) {
  tarnwick_test::TempDir dir;
  tarnwick_test::NatMesh mesh(TARNWICK_TUNNEL, TARNWICK_PROBE_RESPONDER, dir.path());
  if (!mesh.build()) return std::nullopt;
  const auto start = Clock::now();
  if (!mesh.start_tunnels()) return std::nullopt;
  Run run;
  const auto until = start + 60s;
  std::thread watch([&] {
    bool a_done = false, b_done = false;
    while (Clock::now() < until && !(a_done && b_done)) {
      a_done = a_done || tarnwick_test::count_in_file(mesh.a.log, mesh.nominated_line(mesh.b)) > 0;
      b_done = b_done || tarnwick_test::count_in_file(mesh.b.log, mesh.nominated_line(mesh.a)) > 0;
      if (a_done && b_done) run.nominated_ms = ms(Clock::now() - start);
      std::this_thread::sleep_for(10ms);
    }
  });
  while (Clock::now() < until) {
    if (ping_once(mesh, mesh.a, mesh.b)) {
      run.ping_ms = ms(Clock::now() - start);
      break;
    }
    // Before the tunnel's routes are in, ping fails at once.
    std::this_thread::sleep_for(20ms);
  }
  watch.join();
  if (run.ping_ms == 0 || run.nominated_ms == 0) return std::nullopt;
  std::printf("run %2d  nominated %8.0f ms  first ping %8.0f ms\n", index, run.nominated_ms,
              run.ping_ms);
  return run;
}

// Traffic on a direct path, then every datagram between the two NATs dropped: the time from
// the block to the first ping answered again (over the relay).
std::optional<double> takeover_once(int index) {
  tarnwick_test::TempDir dir;
  tarnwick_test::NatMesh mesh(TARNWICK_TUNNEL, TARNWICK_PROBE_RESPONDER, dir.path());
  if (!mesh.build() || !mesh.start_tunnels()) return std::nullopt;
  for (const auto* d : {&mesh.a, &mesh.b}) {
    if (!tarnwick_test::wait_for_text(d->log, "[tarnwick] relay: connected to", 1, 30s))
      return std::nullopt;
  }
  const auto up_until = Clock::now() + 30s;
  bool direct = false;
  while (!direct && Clock::now() < up_until) direct = ping_once(mesh, mesh.a, mesh.b);
  // A few answered pings: the path has carried traffic both ways.
  for (int i = 0; direct && i < 3; ++i) direct = ping_once(mesh, mesh.a, mesh.b);
  if (!direct || mesh.relay_forwarded() != 0) return std::nullopt;
  if (mesh.block_between_nats(true) != 0) return std::nullopt;
  const auto blocked = Clock::now();
  // Pings that give up after 200 ms, one after the other: with a second's wait each, the
  // takeover would be seen only at the next whole second after it.
  while (Clock::now() < blocked + 60s) {
    if (ping_once(mesh, mesh.a, mesh.b, 0.2)) {
      const double took = ms(Clock::now() - blocked);
      std::printf("takeover run %d  %8.0f ms\n", index, took);
      return took;
    }
  }
  return std::nullopt;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main() {
  std::printf("STUN hand-off per datagram (decode, find the agent that takes it), ns:\n");
  std::printf("  %-34s %12s %12s %10s\n", "", "index", "scan", "scan/index");
  struct Row {
    const char* label;
    std::size_t peers;
    std::size_t target;
    Kind kind;
    int rounds;
  };
  const Row rows[] = {
      {"check, 1 peer", 1, 0, Kind::check, 20000},
      {"check, 10,000 peers, first", 10000, 0, Kind::check, 200},
      {"check, 10,000 peers, last", 10000, 9999, Kind::check, 200},
      {"response, 10,000 peers, last", 10000, 9999, Kind::response, 200},
      {"stranger's check, 10,000 peers", 10000, 0, Kind::stranger, 200},
  };
  double one = 0;
  for (const Row& row : rows) {
    const double index = handoff_ns(row.peers, row.target, row.kind, false, row.rounds * 10);
    const double scan = handoff_ns(row.peers, row.target, row.kind, true, row.rounds);
    if (one == 0) one = index;
    std::printf("  %-34s %12.0f %12.0f %9.1fx   (index %.1fx of 1 peer)\n", row.label, index, scan,
                scan / index, index / one);
  }
  std::fflush(stdout);

  if (!tarnwick_test::netns_unavailable_reason().empty()) {
    std::printf("connect times need network namespaces: %s\n",
                tarnwick_test::netns_unavailable_reason().c_str());
    return 1;
  }
  std::vector<double> nominated, ping;
  for (int i = 1; i <= 10; ++i) {
    auto run = connect_once(i);
    if (!run) {
      std::printf("run %2d  failed\n", i);
      continue;
    }
    nominated.push_back(run->nominated_ms);
    ping.push_back(run->ping_ms);
  }
  if (nominated.empty()) return 1;
  std::vector<double> takeover;
  for (int i = 1; i <= 3; ++i) {
    if (auto took = takeover_once(i)) {
      takeover.push_back(*took);
    } else {
      std::printf("takeover run %d  failed\n", i);
    }
  }
  std::printf("first nominated pair: median %.0f ms, max %.0f ms (%zu runs)\n", median(nominated),
              *std::max_element(nominated.begin(), nominated.end()), nominated.size());
  std::printf("first ping:           median %.0f ms, max %.0f ms\n", median(ping),
              *std::max_element(ping.begin(), ping.end()));
  std::printf("ice connect median ms: %.0f\n", median(nominated));
  if (!takeover.empty())
    std::printf("relay takeover after a dead path ms: %.0f\n", median(takeover));
  std::printf("ice first ping median ms: %.0f\n", median(ping));
  return takeover.empty() ? 1 : 0;
}
