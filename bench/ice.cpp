// ICE across two NATs: the time from both tunnels started to the first nominated pair and to
// the first ping over the mesh, over 10 runs of the two-NAT lab (support/nat_mesh.hpp); and
// the receiver's STUN hand-off per datagram, 1,000 peers against one.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/io_context.hpp>

#include "crypto/random.hpp"
#include "crypto/x25519.hpp"
#include "dataplane/receiver.hpp"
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

// A table of `count` peers, each with an agent that knows its peer's credentials; returns a
// check addressed to the agent `target` peers in, as the peer would send it.
std::vector<std::uint8_t> fill_table(dataplane::PeerTable& table, std::size_t count,
                                     std::size_t target) {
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
    const ice::Credentials theirs = ice::random_credentials();
    state.cells->ice.agent->set_remote_credentials(theirs.ufrag, theirs.pwd);
    table.peers.value.emplace(setup.key, state);
  }
  // The target is found by its position in the map's own order.
  auto it = table.peers.value.begin();
  std::advance(it, static_cast<std::ptrdiff_t>(std::min(target, count - 1)));
  const ice::Agent& agent = *it->second.cells->ice.agent;
  check = ice::StunWriter(ice::StunClass::request, ice::kBindingMethod, ice::new_transaction_id())
              .username(agent.local_credentials().ufrag + ":" + agent.remote_credentials()->ufrag)
              .priority(1)
              .ice_controlled(7)
              .finish(std::string_view(agent.local_credentials().pwd), true);
  return check;
}

// Nanoseconds per datagram to decode it and find the agent that takes it.
double handoff_ns(std::size_t peers, std::size_t target, int rounds) {
  asio::io_context io;
  dataplane::PeerTable table;
  const auto check = fill_table(table, peers, target);
  return tarnwick_test::run_to_end(io, [&]() -> asio::awaitable<double> {
    const auto start = Clock::now();
    for (int i = 0; i < rounds; ++i) {
      auto message = ice::decode_stun(check);
      auto owner = co_await dataplane::stun_owner(table, *message, check);
      if (!owner) throw std::runtime_error("no agent took the check");
    }
    co_return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / rounds;
  }());
}

struct Run {
  double nominated_ms = 0, ping_ms = 0;
};

std::optional<Run> connect_once(int index) {
  tarnwick_test::TempDir dir;
  tarnwick_test::NatMesh mesh(TARNWICK_TUNNEL, TARNWICK_PROBE_RESPONDER, dir.path());
  if (!mesh.build()) return std::nullopt;
  const auto start = Clock::now();
  if (!mesh.start_tunnels()) return std::nullopt;
  Run run;
  const auto until = start + 60s;
  bool a_done = false, b_done = false;
  while (Clock::now() < until && !(a_done && b_done)) {
    a_done = a_done || tarnwick_test::count_in_file(mesh.a.log, mesh.nominated_line(mesh.b)) > 0;
    b_done = b_done || tarnwick_test::count_in_file(mesh.b.log, mesh.nominated_line(mesh.a)) > 0;
    if (a_done && b_done) run.nominated_ms = ms(Clock::now() - start);
    std::this_thread::sleep_for(10ms);
  }
  if (!(a_done && b_done)) return std::nullopt;
  while (Clock::now() < until) {
    if (mesh.lab.exec(mesh.a.ns,
                      fmt::format("ping -c 1 -W 1 {} >/dev/null 2>&1", mesh.b.mesh_ip)) == 0) {
      run.ping_ms = ms(Clock::now() - start);
      break;
    }
  }
  if (run.ping_ms == 0) return std::nullopt;
  std::printf("run %2d  nominated %8.0f ms  first ping %8.0f ms\n", index, run.nominated_ms,
              run.ping_ms);
  return run;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main() {
  std::printf("STUN hand-off per datagram (decode, find the agent that takes it):\n");
  const double one = handoff_ns(1, 0, 20000);
  const double first = handoff_ns(1000, 0, 2000);
  const double last = handoff_ns(1000, 999, 2000);
  std::printf("  1 peer                 %10.0f ns\n", one);
  std::printf("  1,000 peers, first     %10.0f ns  (%.1fx)\n", first, first / one);
  std::printf("  1,000 peers, last      %10.0f ns  (%.1fx)\n", last, last / one);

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
  std::printf("first nominated pair: median %.0f ms, max %.0f ms (%zu runs)\n", median(nominated),
              *std::max_element(nominated.begin(), nominated.end()), nominated.size());
  std::printf("first ping:           median %.0f ms, max %.0f ms\n", median(ping),
              *std::max_element(ping.begin(), ping.end()));
  std::printf("ice connect median ms: %.0f\n", median(nominated));
  return 0;
}
