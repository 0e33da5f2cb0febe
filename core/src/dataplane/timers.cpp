#include "dataplane/timers.hpp"

#include <vector>

#include "config/log.hpp"
#include "dataplane/outbound.hpp"
#include "runtime/interval.hpp"
#include "runtime/yield_budget.hpp"

namespace tarnwick_core::dataplane {

namespace asio = boost::asio;
using asio::ip::udp;
using wireguard::SessionResult;

namespace {

std::chrono::seconds age(Instant then, Instant now) {
  return std::chrono::duration_cast<std::chrono::seconds>(now - then);
}

// Whether the forced initiation check may act, without suspending when the cell is free: a
// round of thousands of peers that were never heard from then costs no coroutine for them.
bool may_force_initiation(runtime::Clock& clock, const PeerState& peer) {
  const auto last_rx = peer.cells->last_rx.try_get();
  if (!last_rx) return true;  // the cell is busy: the check itself waits for it
  return *last_rx && age(**last_rx, clock.now()) >= kSilenceThreshold;
}

asio::awaitable<void> forced_initiation_check(PeerTable& table, peer_socket::PeerSockets& sockets,
                                              runtime::Clock& clock, TimerLines& lines,
                                              const PeerKey& key, const PeerState& peer) {
  PeerCells& cells = *peer.cells;
  const auto last_rx = co_await cells.last_rx.get();
  if (!last_rx || age(*last_rx, clock.now()) < kSilenceThreshold) co_return;
  {
    auto guard = co_await cells.last_forced_handshake.lock.write();
    auto& last = cells.last_forced_handshake.value;
    const Instant now = clock.now();
    if (last && age(*last, now) < kForcedHandshakeSpacing) co_return;
    // Stored before the attempt, so a declined or failed one counts too.
    last = now;
  }
  std::vector<std::uint8_t> initiation;
  {
    std::vector<std::uint8_t> buffer(2048);
    auto session = co_await cells.wg_session.lock();
    const SessionResult result = cells.session->initiate_handshake(buffer, false);
    if (result.type != SessionResult::Type::WriteToNetwork) co_return;
    initiation.assign(result.bytes.begin(), result.bytes.end());
  }
  if (const LogVerdict verdict = lines.should_log("silent", clock.now()); verdict.log) {
    log_line("[tarnwick] peer {}... silent for {}s - re-initiating handshake{}", short_key(key),
             kSilenceThreshold.count(), suppressed_suffix(verdict.suppressed));
  }
  const auto candidates = co_await cells.candidate_endpoints.get();
  const udp::endpoint endpoint = co_await cells.endpoint.get();
  for (const auto& candidate : candidates) {
    co_await send_to_peer(candidate, sockets, table, peer, initiation, key);
  }
  co_await send_to_peer(endpoint, sockets, table, peer, initiation, key);
}

asio::awaitable<void> timer_step(PeerTable& table, peer_socket::PeerSockets& sockets,
                                 runtime::Clock& clock, TimerRound& round, const PeerKey& key,
                                 const PeerState& peer) {
  std::vector<std::uint8_t>& buffer = round.buffer;
  PeerCells& cells = *peer.cells;
  std::span<const std::uint8_t> datagram;
  udp::endpoint endpoint;
  {
    auto session = co_await cells.wg_session.lock();
    const SessionResult result = cells.session->tick_timers(buffer);
    if (result.type != SessionResult::Type::WriteToNetwork) co_return;
    datagram = result.bytes;  // lies in `buffer`, which only this task uses
    endpoint = co_await cells.endpoint.get();
  }
  const SendPath path = co_await send_to_peer(endpoint, sockets, table, peer, datagram, key);
  const std::string_view what = sent_message_name(datagram);
  const LogVerdict verdict = round.lines.should_log(what, clock.now());
  if (!verdict.log) co_return;
  log_line("[tarnwick] sent {} to {} ({} bytes) [{}]{}", what, endpoint_text(endpoint),
           datagram.size(), send_path_text(path), suppressed_suffix(verdict.suppressed));
}

}  // namespace

asio::awaitable<void> wg_timers_round(PeerTable& table, peer_socket::PeerSockets& sockets,
                                      runtime::Clock& clock, TimerRound& round) {
  // Peers with neither check due are left out where the table is read: copying every peer
  // of a large mesh each tick costs more than the round's work for the few that act.
  auto snapshot = co_await snapshot_peers_if(
      table,
      [&clock](const PeerKey&, const PeerState& peer) {
        return may_force_initiation(clock, peer) || !peer.cells->session->timers_idle();
      },
      [](const PeerState& peer) {
        __builtin_prefetch(&peer.cells->last_rx);
        __builtin_prefetch(&peer.cells->session);
      });
  // A handshake initiation costs two key agreements: with thousands of peers waiting for a
  // handshake a round is long, and the thread is given back now and then.
  runtime::YieldBudget budget(runtime::kYieldBudget);
  for (auto& [key, peer] : snapshot) {
    if (budget.spent()) co_await budget.maybe_yield();
    if (may_force_initiation(clock, peer))
      co_await forced_initiation_check(table, sockets, clock, round.lines, key, peer);
    // A session with nothing due (most peers of a large mesh, most of the time) is passed
    // over without its lock.
    if (!peer.cells->session->timers_idle())
      co_await timer_step(table, sockets, clock, round, key, peer);
    // A peer the list removed meanwhile is freed now: freeing thousands of them when the
    // round ends would hold the thread in one piece.
    peer = PeerState{};
  }
}

asio::awaitable<void> run_wg_timers(std::shared_ptr<PeerTable> table,
                                    std::shared_ptr<peer_socket::PeerSockets> sockets,
                                    runtime::Clock& clock) {
  TimerRound round;
  runtime::Interval interval(clock, kTimerTick);
  for (;;) {
    co_await interval.tick();
    co_await wg_timers_round(*table, *sockets, clock, round);
  }
}

}  // namespace tarnwick_core::dataplane
