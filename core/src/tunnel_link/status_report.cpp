/*
 * Takes a snapshot of the published run and writes it as JSON. tunnel_status walks the peer map
 * under its read lock and has peer_entry copy each peer's cells, with the session's figures going
 * through fill_session_fields and loss_estimate. write_tunnel_status works on that finished copy
 * alone and takes no lock. The parts of one entry are read one after another under different locks
 * or from atomics, so they need not belong to the same instant.
 */
#include "tunnel_link/status_report.hpp"

#include <chrono>

#include "config_agent/exit_choice.hpp"
#include "dataplane/peer_state.hpp"
#include "json/writer.hpp"

namespace tarnwick_core::tunnel_link {

namespace wg = wireguard;
using std::chrono::duration_cast;
using std::chrono::seconds;

// A mean over the sessions present. With 90 of 100 received in the newest and 50 of 100 in the one
// before, the losses 0.1 and 0.5 give (9 * 0.1 + 3 * 0.5) / 12 = 0.2.
float loss_estimate(const wg::SessionStats& stats) {
  float weighted = 0;
  float weights = 0;
  float weight = 9;
  for (std::size_t step = 0; step < wg::kSlotCount; ++step) {
    // Walks back from the current slot; adding kSlotCount first keeps the unsigned difference from
    // dropping below zero. With eight slots and current slot 1, the steps visit 1, 0, 7, 6 and so
    // on.
    const std::size_t slot = (stats.current_slot + wg::kSlotCount - step) % wg::kSlotCount;
    const auto& counters = stats.slots[slot];
    // Skipped before the weight is divided, so weights follow the sessions and not the slots: with
    // the newest slot empty, the next session found gets 9.
    if (!counters) continue;
    // A session that has seen no packet counts as lossless instead of dividing by zero, yet its
    // weight still enters the mean.
    const float loss = counters->next_expected == 0
                           ? 0.0f
                           : 1.0f - static_cast<float>(counters->received) /
                                        static_cast<float>(counters->next_expected);
    weighted += weight * loss;
    weights += weight;
    weight /= 3;
  }
  return weights == 0 ? 0.0f : weighted / weights;
}

// What the session can't tell yet leaves its field untouched, so a new entry without a handshake
// keeps an empty age and an incomplete handshake.
void fill_session_fields(PeerStatusEntry& entry, const wg::SessionStats& stats) {
  if (stats.since_last_handshake) {
    const auto secs = duration_cast<seconds>(*stats.since_last_handshake).count();
    // A negative age would turn into a huge number in the unsigned field, so it becomes 0.
    entry.last_handshake_secs_ago = static_cast<std::uint64_t>(std::max<decltype(secs)>(secs, 0));
    // Compares whole seconds: 179.9 is cut to 179 and still fresh, 180 is not.
    entry.handshake_complete = *entry.last_handshake_secs_ago < kHandshakeFreshSecs;
  }
  if (stats.rtt)
    entry.rtt_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(stats.rtt->count(), 0));
  entry.loss_pct = loss_estimate(stats);
}

bool exit_node_in_use(bool offers_exit_node, const AppSettings& run_settings,
                      std::string_view public_key_b64) {
  return offers_exit_node && run_settings.accept_peer_routes &&
         exit_node_setting_allows(run_settings.exit_node, public_key_b64);
}

namespace {

// `key` and `peer` are references used across suspensions; the caller's read lock on the peer map
// keeps them valid until the entry is done.
boost::asio::awaitable<PeerStatusEntry> peer_entry(const dataplane::PeerKey& key,
                                                   const dataplane::PeerState& peer,
                                                   const AppSettings& run_settings,
                                                   runtime::Instant now) {
  dataplane::PeerCells& cells = *peer.cells;
  PeerStatusEntry e;
  e.public_key_b64 = dataplane::peer_key_text(key);
  // Each lock is taken at once when it is free, which it nearly always is: a report of a
  // thousand peers then costs no coroutine frame per lock.
  wg::SessionStats stats;
  {
    auto session = cells.wg_session.try_lock();
    if (!session) session = co_await cells.wg_session.lock();
    // Copied out so that the arithmetic on it runs after the session lock is released.
    stats = cells.session->stats();
  }
  fill_session_fields(e, stats);
  {
    auto ice = cells.ice_lock.try_lock();
    if (!ice) ice = co_await cells.ice_lock.lock();
    e.ice_state = cells.ice.state_name;
  }
  {
    // These five read locks are taken in this order and held together to the end of the block;
    // code that holds several of them at once must keep to the same order.
    auto name = cells.device_name.lock.try_read();
    if (!name) name = co_await cells.device_name.lock.read();
    auto os = cells.os.lock.try_read();
    if (!os) os = co_await cells.os.lock.read();
    auto endpoint = cells.endpoint.lock.try_read();
    if (!endpoint) endpoint = co_await cells.endpoint.lock.read();
    auto last_rx = cells.last_rx.lock.try_read();
    if (!last_rx) last_rx = co_await cells.last_rx.lock.read();
    auto candidates = cells.candidate_endpoints.lock.try_read();
    if (!candidates) candidates = co_await cells.candidate_endpoints.lock.read();
    e.device_name = cells.device_name.value;
    e.os = cells.os.value;
    e.endpoint = dataplane::endpoint_text(cells.endpoint.value);
    // A peer that was never heard from stays unconfirmed; a last packet 59.9 seconds old still
    // confirms it, one 60 seconds old does not.
    if (const auto& at = cells.last_rx.value) {
      e.confirmed = now >= *at && duration_cast<seconds>(now - *at).count() <
                                      static_cast<std::int64_t>(kConfirmedSecs);
    }
    e.candidates.reserve(cells.candidate_endpoints.value.size());
    for (const auto& c : cells.candidate_endpoints.value)
      e.candidates.push_back(dataplane::endpoint_text(c));
  }
  e.tunnel_ip = peer.tunnel_ip.to_string();
  // Relaxed loads suffice because each value stands alone and orders no other data; the two counts
  // may be a few packets apart.
  e.tx_bytes = cells.traffic.tx_bytes.load(std::memory_order_relaxed);
  e.rx_bytes = cells.traffic.rx_bytes.load(std::memory_order_relaxed);
  e.relayed = cells.on_relay.load(std::memory_order_relaxed);
  e.offers_exit_node = cells.offers_exit_node.load(std::memory_order_relaxed);
  // Uses the flag already stored in the entry, not a second load, so the two exit-node fields
  // can't contradict each other.
  e.exit_node_in_use = exit_node_in_use(e.offers_exit_node, run_settings, e.public_key_b64);
  co_return e;
}

}  // namespace

boost::asio::awaitable<TunnelStatus> tunnel_status(AppState& state, runtime::Instant now) {
  TunnelStatus status;
  status.restarts = state.restarts.load();
  // The run the tunnel published, never the lifecycle lock: a start may hold that while it
  // waits on a name server, a teardown while it runs host commands.
  const std::shared_ptr<tunnel::RunningTunnel> running = state.running_tunnel();
  // Without a run the defaults stand, neither running nor failed, with the restart count already
  // filled in. The shared pointer keeps the run alive across the waits below even if a teardown
  // drops it meanwhile.
  if (!running) co_return status;
  tunnel::RunningTunnel& tunnel = *running;
  {
    dataplane::PeerTable& table = *tunnel.table;
    auto peers_guard = co_await table.peers.lock.read();
    status.peers.reserve(table.peers.value.size());
    for (const auto& [key, peer] : table.peers.value)
      status.peers.push_back(co_await peer_entry(key, peer, tunnel.settings, now));
  }
  // Asked once, with both flags derived from the answer, so a published run is reported as exactly
  // one of running or failed.
  status.failure = tunnel::tunnel_failure(tunnel);
  status.failed = status.failure.has_value();
  status.running = !status.failed;
  status.relay_connected = tunnel.table->relay_connected.load();
  status.peer_list_received = tunnel.peer_list_received.load();
  if (tunnel.resolver_lock) {
    // No outcome yet leaves the field empty, which differs from false: only a handover that was
    // decided and did not take carries a reason.
    if (auto handover = tunnel.resolver_lock->handover.outcome()) {
      status.resolver_handover = handover->took;
      if (!handover->took) status.resolver_handover_failure = std::move(handover->failure);
    }
  }
  if (tunnel.underlay) status.exit_node_failure = tunnel.underlay->exit_failure();
  co_return status;
}

// Each key is written whether or not its optional holds a value. journal_warning goes out as the
// caller left it, since tunnel_status does not set it.
std::string write_tunnel_status(const TunnelStatus& status) {
  json::Writer w;
  w.begin_object().key("running").value(status.running).key("peers").begin_array();
  for (const PeerStatusEntry& e : status.peers) {
    w.begin_object()
        .key("public_key_b64")
        .value(e.public_key_b64)
        .key("device_name")
        .value(e.device_name)
        .key("os")
        .value(e.os)
        .key("endpoint")
        .value(e.endpoint)
        .key("tunnel_ip")
        .value(e.tunnel_ip)
        .key("handshake_complete")
        .value(e.handshake_complete)
        .key("last_handshake_secs_ago")
        .value(e.last_handshake_secs_ago)
        .key("tx_bytes")
        .value(e.tx_bytes)
        .key("rx_bytes")
        .value(e.rx_bytes)
        .key("rtt_ms")
        .value(e.rtt_ms)
        .key("loss_pct")
        .number(e.loss_pct)
        .key("confirmed")
        .value(e.confirmed)
        .key("candidates")
        .value(e.candidates)
        .key("ice_state")
        .value(e.ice_state)
        .key("relayed")
        .value(e.relayed)
        .key("offers_exit_node")
        .value(e.offers_exit_node)
        .key("exit_node_in_use")
        .value(e.exit_node_in_use)
        .end_object();
  }
  w.end_array()
      .key("restarts")
      .value(status.restarts)
      .key("relay_connected")
      .value(status.relay_connected)
      .key("peer_list_received")
      .value(status.peer_list_received)
      .key("failed")
      .value(status.failed)
      .key("failure")
      .value(status.failure)
      .key("resolver_handover")
      .value(status.resolver_handover)
      .key("resolver_handover_failure")
      .value(status.resolver_handover_failure)
      .key("exit_node_failure")
      .value(status.exit_node_failure)
      .key("journal_warning")
      .value(status.journal_warning)
      .end_object();
  // Takes the text out of the writer, which must not be used afterwards.
  return std::move(w).text();
}

}  // namespace tarnwick_core::tunnel_link
