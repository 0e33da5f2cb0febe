#include "dataplane/ice_manager.hpp"

#include <algorithm>
#include <array>
#include <variant>

#include <fmt/format.h>

#include "config/log.hpp"
#include "control_msg/client_msg.hpp"
#include "nat_probe/probe_message.hpp"
#include "runtime/yield_budget.hpp"
#include "signal/signal.hpp"
#include "util/base64.hpp"
#include "util/hash_table.hpp"
#include "wireguard/messages.hpp"

namespace tarnwick_core::dataplane {

namespace asio = boost::asio;
using asio::ip::udp;
using runtime::Instant;

namespace {

template <class... Args>
void say(const IceContext& context, fmt::format_string<Args...> format, Args&&... args) {
  log_line_to(context.log, fmt::format(format, std::forward<Args>(args)...));
}

std::chrono::seconds whole_seconds(runtime::Duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d);
}

std::string address_text(const udp::endpoint& endpoint) {
  return socket_address_text(endpoint);
}

// "new", "checking", ... for the status display.
std::string status_name(ice::ConnectionState state) {
  std::string name(ice::connection_state_name(state));
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return name;
}

// The signals that keeping early ones had to give up, a line a minute.
void report_early_drops(const IceContext& context, Instant now) {
  const auto drops = context.early_signals->drop_report(now);
  if (!drops) return;
  say(context,
      "[tarnwick] ice: signal from {}... but that peer isn't in the peer list yet - dropping{}",
      short_key(drops->last_from), suppressed_suffix(drops->count - 1));
}

}  // namespace

asio::awaitable<bool> is_inside_tunnel(const IceContext& context,
                                       const asio::ip::address& address) {
  if (context.mesh_prefix && context.mesh_prefix->contains(address)) co_return true;
  auto guard = co_await context.table->route_table.lock.read();
  co_return ice::lies_inside_tunnel(address, context.mesh_prefix,
                                    &context.table->route_table.value);
}

asio::awaitable<IceState> start_peer_agent(const IceContext& context, const PeerKey& peer) {
  std::vector<nat_probe::LocalCandidate> locals;
  {
    auto guard = co_await context.local_candidates->lock.read();
    locals = context.local_candidates->entries;
  }
  IceState state = ice::new_ice_agent(context.public_key, peer.bytes, context.clock->now());
  ice::enter_stun_owners(state, *context.table->stun_owners, peer.bytes);
  for (const auto& candidate : locals)
    ice::add_local_candidate(state, candidate.address, candidate.base);
  co_return state;
}

asio::awaitable<std::optional<PeerState>> find_stun_owner(PeerTable& table,
                                                          const ice::StunMessage& message,
                                                          std::span<const std::uint8_t> datagram) {
  const auto owner = table.stun_owners->find(message);
  if (!owner) co_return std::nullopt;
  std::optional<PeerState> peer = co_await copy_peer(table, PeerKey{*owner});
  // The peer left the table, or its agent was replaced or has ended that check.
  if (!peer) co_return std::nullopt;
  std::optional<runtime::AsyncMutex::Guard> ice = peer->cells->ice_lock.try_lock();
  if (!ice) ice = co_await peer->cells->ice_lock.lock();
  if (!peer->cells->ice.accepts_stun(message, datagram)) co_return std::nullopt;
  co_return peer;
}

Result<void> add_listed_remote_candidate(IceState& state, const udp::endpoint& address) {
  auto candidate = ice::make_host_candidate(address);
  if (!candidate) return std::move(candidate).take_error();
  if (state.agent) state.agent->add_remote_candidate(std::move(*candidate));
  return Result<void>{};
}

asio::awaitable<void> refuse_paths_inside_routes(const IceContext& context) {
  const auto peers = co_await snapshot_peers(*context.table);
  // Every peer of a large mesh: the thread is given back now and then.
  runtime::YieldBudget budget(runtime::kYieldBudget);
  for (const auto& [key, peer] : peers) {
    co_await budget.maybe_yield();
    std::optional<udp::endpoint> nominated;
    {
      auto ice = co_await peer.cells->ice_lock.lock();
      nominated = peer.cells->ice.nominated;
    }
    if (!nominated) continue;
    if (!co_await is_inside_tunnel(context, nominated->address())) continue;
    {
      auto ice = co_await peer.cells->ice_lock.lock();
      if (peer.cells->ice.agent) peer.cells->ice.agent->invalidate_remote_candidate(*nominated);
    }
    wake_ice(*context.table);
    say(context,
        "[tarnwick] ice: peer {}... path {} is now inside a route this device accepted - "
        "refused, ICE keeps looking",
        short_key(key), address_text(*nominated));
  }
}

asio::awaitable<void> hand_local_candidates(
    const IceContext& context, const std::vector<nat_probe::LocalCandidate>& candidates) {
  const auto peers = co_await snapshot_peers(*context.table);
  for (const auto& [key, peer] : peers) {
    auto ice = co_await peer.cells->ice_lock.lock();
    for (const auto& candidate : candidates)
      ice::add_local_candidate(peer.cells->ice, candidate.address, candidate.base);
    ice::queue_local_signals(peer.cells->ice);
  }
  wake_ice(*context.table);
}

asio::awaitable<void> apply_incoming_signal(const IceContext& context,
                                            std::string_view from_public_key_b64,
                                            std::string_view payload,
                                            const crypto::X25519Key& private_key) {
  const auto decoded = base64_decode(from_public_key_b64);
  if (!decoded) {
    say(context, "[tarnwick] signal from unparseable public key, dropping");
    co_return;
  }
  auto sender_key = signal::key_from_bytes(*decoded);
  if (!sender_key) {
    say(context, "[tarnwick] signal from wrong-length public key, dropping");
    co_return;
  }
  PeerKey sender{*sender_key};
  auto opened = signal::open_signal(private_key, *sender_key, payload);
  if (auto* error = std::get_if<signal::OpenSignalError>(&opened)) {
    if (error->kind == signal::OpenSignalError::Kind::Json) {
      say(context, "[tarnwick] ice: undecodable signal from {}...: {}", short_key(sender),
          error->message);
    } else {
      say(context, "[tarnwick] failed to open signal from {}...: {}", short_key(sender),
          error->message);
    }
    co_return;
  }
  signal::IceSignal incoming = std::get<signal::IceSignal>(std::move(opened));
  auto peer = co_await copy_peer(*context.table, sender);
  if (peer) {
    co_await apply_opened_signal(context, sender, *peer, incoming);
    co_return;
  }
  if (!context.early_signals) {
    say(context,
        "[tarnwick] ice: signal from {}... but that peer isn't in the peer list yet - dropping",
        short_key(sender));
    co_return;
  }
  const Instant now = context.clock->now();
  EarlySignals& early = *context.early_signals;
  early.keep(sender, std::move(incoming), now);
  const LogVerdict verdict = early.kept_lines.should_log(0, now);
  if (verdict.log) {
    say(context,
        "[tarnwick] ice: signal from {}... but that peer isn't in the peer list yet - keeping it "
        "for {}s in case the list brings the peer{}",
        short_key(sender), kEarlySignalLifetime.count(), suppressed_suffix(verdict.suppressed));
  }
  report_early_drops(context, now);
}

asio::awaitable<void> hand_over_early_signals(const IceContext& context) {
  if (!context.early_signals) co_return;
  EarlySignals& early = *context.early_signals;
  const Instant now = context.clock->now();
  for (const PeerKey& key : early.waiting(now)) {
    auto peer = co_await copy_peer(*context.table, key);
    if (!peer) continue;
    for (const signal::IceSignal& kept : early.take(key, now))
      co_await apply_opened_signal(context, key, *peer, kept);
  }
  report_early_drops(context, now);
}

asio::awaitable<void> apply_opened_signal(const IceContext& context, const PeerKey& sender,
                                          const PeerState& peer,
                                          const signal::IceSignal& incoming) {
  PeerCells& cells = *peer.cells;
  const std::string form = signal::fmt_ice_signal(incoming);
  const Instant now = context.clock->now();

  // The peer restarted ICE: new credentials from an agent old enough to have had a chance.
  bool restart = false;
  if (const auto* creds = std::get_if<signal::Creds>(&incoming)) {
    auto ice = co_await cells.ice_lock.lock();
    const IceState& state = cells.ice;
    restart = state.remote_ufrag && *state.remote_ufrag != creds->ufrag &&
              !state.seen_signals.contains(form) &&
              whole_seconds(now - state.created_at) >= kMinAgentAgeForRestart;
  }
  if (restart) {
    IceState fresh = co_await start_peer_agent(context, sender);
    {
      auto ice = co_await cells.ice_lock.lock();
      cells.ice = std::move(fresh);
    }
    cells.ipv6_offered.store(false);
    say(context,
        "[tarnwick] ice: peer {}... restarted ICE ({}) - restarting ours to match; the current "
        "path stays in use until a new one is nominated",
        short_key(sender), form);
  }

  std::optional<ice::Candidate> remote;
  std::optional<std::string> parse_error;
  if (const auto* candidate = std::get_if<signal::Candidate>(&incoming)) {
    auto parsed = ice::parse_candidate_sdp(candidate->sdp);
    if (parsed) {
      remote = std::move(*parsed);
    } else {
      parse_error = parsed.error();
    }
    if (remote && co_await is_inside_tunnel(context, remote->address.address())) {
      bool fresh_form = false;
      {
        auto ice = co_await cells.ice_lock.lock();
        ice::note_remote_signal(cells.ice, now);
        fresh_form = cells.ice.seen_signals.insert(form).second;
      }
      if (fresh_form) {
        say(context,
            "[tarnwick] ice: ignoring {} from {}... - {} is inside the tunnel (a mesh address or "
            "a route this device accepted), so it cannot be a path to the peer",
            form, short_key(sender), remote->address.address().to_string());
      }
      co_return;
    }
  }

  bool fresh_form = false;
  {
    auto ice = co_await cells.ice_lock.lock();
    IceState& state = cells.ice;
    ice::note_remote_signal(state, now);
    fresh_form = state.seen_signals.insert(form).second;
    if (const auto* creds = std::get_if<signal::Creds>(&incoming)) {
      // Credentials of an agent not heard before: it may have started after our last announce
      // went out (the server passes a signal only to a device that is connected then), and
      // without ours it checks no pair until our next re-announce, seconds away. Answering
      // only new credentials keeps two agents from answering each other's answers.
      if (!state.nominated && state.remote_ufrag != creds->ufrag) state.next_announce = now;
      state.remote_ufrag = creds->ufrag;
      if (state.agent) state.agent->set_remote_credentials(creds->ufrag, creds->pass);
    } else if (remote && state.agent) {
      state.agent->add_remote_candidate(std::move(*remote));
    }
  }
  wake_ice(*context.table);
  if (parse_error) {
    say(context, "[tarnwick] ice: unparseable remote candidate {}: {}",
        std::get<signal::Candidate>(incoming).sdp, *parse_error);
  }
  if (fresh_form) say(context, "[tarnwick] ice: <- {} from {}...", form, short_key(sender));
}

std::set<std::string>& LoggedSignals::of(const PeerKey& key) {
  return entries_[key];
}

void LoggedSignals::prune(const PeerMap& peers) {
  if (entries_.size() <= peers.size()) return;
  std::erase_if(entries_, [&peers](const auto& entry) { return !peers.contains(entry.first); });
  shrink_after_erase(entries_);
}

IceManager::IceManager(IceManagerInputs inputs) : in_(std::move(inputs)) {}

IceManager::~IceManager() {
  in_.private_key.wipe();
}

asio::awaitable<void> IceManager::tick(Instant now) {
  PeerTable& table = *in_.context.table;
  std::size_t table_size = 0;
  {
    auto guard = co_await table.peers.lock.read();
    logged_signals_.prune(table.peers.value);
    table_size = table.peers.value.size();
  }
  // Most peers of a large mesh have nothing due in a given tick (silent ones wait for their
  // next announce): they are passed over where the table is read, without a copy or a step.
  // Even so, reading every peer's cells 20 times a second costs a large mesh more than all it
  // does. The whole table is read every kIdlePeerRecheck, or at the next tick when something
  // woke the ICE side, or when most peers are busy anyway (a mesh that is connecting); in
  // between, only the peers that had something due within that time when last looked at
  // (busy_): what comes due by time alone is then never late.
  const Instant soon = now + kIdlePeerRecheck;
  const std::uint64_t wakeups = table.ice_wakeups.load(std::memory_order_acquire);
  const bool whole = !last_whole_pass_ || now - *last_whole_pass_ >= kIdlePeerRecheck ||
                     wakeups != wakeups_seen_ || busy_.size() * 4 >= table_size;
  std::vector<PeerKey> was_busy = std::exchange(busy_, {});
  // Busy peers are remembered; the ones with something due now are stepped.
  const auto due = [this, now, soon](const PeerKey& key, const PeerState& peer) {
    if (idle(*peer.cells, soon)) return false;
    busy_.push_back(key);
    return !idle(*peer.cells, now);
  };
  std::vector<std::pair<PeerKey, PeerState>> peers;
  if (whole) {
    last_whole_pass_ = now;
    wakeups_seen_ = wakeups;
    peers = co_await snapshot_peers_if(table, due, [](const PeerState& peer) {
      const PeerCells& cells = *peer.cells;
      __builtin_prefetch(&cells.path_watch);
      __builtin_prefetch(&cells.traffic);
      __builtin_prefetch(&cells.ice_lock);
      __builtin_prefetch(&cells.ice.next_announce);
      __builtin_prefetch(&cells.ice.agent);
      __builtin_prefetch(&cells.no_direct_path_since);
    });
  } else {
    // In slices, as the whole pass goes: the busy peers can be thousands.
    runtime::YieldBudget budget(runtime::kYieldBudget);
    std::size_t next = 0;
    while (next < was_busy.size()) {
      {
        auto guard = co_await table.peers.lock.read();
        for (int n = 1; next < was_busy.size(); ++next, ++n) {
          if (n % 32 == 0 && budget.spent()) break;
          const PeerKey& key = was_busy[next];
          const PeerState* peer = find_peer(table.peers.value, key);
          if (peer != nullptr && due(key, *peer)) peers.emplace_back(key, clone_peer_state(*peer));
        }
      }
      if (next < was_busy.size()) co_await budget.maybe_yield();
    }
  }
  if (busy_.capacity() > 2 * busy_.size() + 64) busy_.shrink_to_fit();
  runtime::YieldBudget budget(runtime::kYieldBudget);
  for (auto& [key, peer] : peers) {
    if (budget.spent()) co_await budget.maybe_yield();
    co_await peer_step(key, peer, now);
    // A peer the list removed meanwhile is freed now rather than when the whole tick is done.
    peer = PeerState{};
  }
}

bool IceManager::idle(PeerCells& cells, Instant now) const {
  // The path watch: nothing in doubt, no check of its own out, no traffic since the last step.
  const PathWatch& watch = cells.path_watch;
  if (watch.probe_sent || watch.doubt_since || cells.path_in_doubt.load(std::memory_order_relaxed))
    return false;
  if (cells.traffic.tx_bytes.load(std::memory_order_relaxed) != watch.tx_seen) return false;
  {
    const std::optional<runtime::AsyncMutex::Guard> ice = cells.ice_lock.try_lock();
    if (!ice || !cells.ice.quiet(now)) return false;
  }
  // direct_or_relay without a nominated path: its deadlines, then a relay state to follow.
  const auto since = cells.no_direct_path_since.try_get();
  if (!since || !*since) return false;
  const runtime::Duration waited = now - **since;
  if (!in_.ipv6_host_candidates.empty() && !cells.ipv6_offered.load() && waited >= kIpv6OfferAfter)
    return false;
  if (waited < kRelayFallbackAfter) return true;
  const bool relay = in_.context.table->relay_connected.load();
  return cells.on_relay.load() == relay && (relay || no_relay_warned_);
}

asio::awaitable<void> IceManager::peer_step(const PeerKey& key, const PeerState& peer,
                                            Instant now) {
  PeerCells& cells = *peer.cells;
  std::vector<ice::Transmit> datagrams;
  std::vector<signal::IceSignal> signals;
  std::optional<udp::endpoint> new_nomination;
  // The cells are read without a coroutine when their locks are free, as they nearly always
  // are: this runs for every peer every tick.
  std::optional<Instant> endpoint_rx;
  if (auto now_free = cells.last_endpoint_rx.try_get()) {
    endpoint_rx = *now_free;
  } else {
    endpoint_rx = co_await cells.last_endpoint_rx.get();
  }
  {
    std::optional<runtime::AsyncMutex::Guard> guard = cells.ice_lock.try_lock();
    if (!guard) guard = co_await cells.ice_lock.lock();
    IceState& state = cells.ice;
    state.handle_timeout(now);
    watch_path(cells, state, endpoint_rx, now);
    if (!state.nominated && now >= state.next_announce) {
      ice::queue_local_signals(state);
      state.announce_interval =
          state.heard_from_peer
              ? runtime::Duration(ice::kFirstAnnounceInterval)
              : std::min<runtime::Duration>(state.announce_interval * 2, ice::kMaxAnnounceInterval);
      state.heard_from_peer = false;
      state.next_announce = now + state.announce_interval;
    }
    if (state.agent) datagrams = state.agent->take_transmits();
    signals = std::exchange(state.pending_signals, {});
    std::optional<udp::endpoint> remembered;
    if (state.agent) {
      for (const ice::AgentEvent& event : state.agent->take_events()) {
        if (const auto* changed = std::get_if<ice::StateChanged>(&event)) {
          say(in_.context, "[tarnwick] ice: connection state -> {}",
              ice::connection_state_name(changed->state));
          state.state_name = status_name(changed->state);
          if (changed->state == ice::ConnectionState::Disconnected) {
            // A nomination remembered earlier in this batch is gone with the path.
            remembered.reset();
            if (auto lost = std::exchange(state.nominated, std::nullopt))
              say(in_.context, "[tarnwick] ice: lost the nominated path {}", address_text(*lost));
          }
        } else if (const auto* nominated = std::get_if<ice::NominatedPairChanged>(&event)) {
          remembered = nominated->remote;
        }
      }
    }
    if (remembered && remembered != state.nominated) {
      state.nominated = remembered;
      new_nomination = remembered;
    }
  }

  for (const ice::Transmit& datagram : datagrams) {
    auto sent = co_await peer_socket::send_on_peer_socket(*in_.sockets, datagram.destination,
                                                          datagram.bytes);
    if (!sent)
      say(in_.context, "[tarnwick] ice: failed to send check to {}: {}",
          address_text(datagram.destination), sent.error());
  }

  if (!signals.empty()) co_await send_signals(key, std::move(signals));
  if (new_nomination) co_await apply_nomination(key, peer, *new_nomination, now);
  co_await direct_or_relay(key, peer, now);
}

void IceManager::watch_path(PeerCells& cells, IceState& state, std::optional<Instant> endpoint_rx,
                            Instant now) {
  PathWatch& watch = cells.path_watch;
  const std::uint64_t tx = cells.traffic.tx_bytes.load(std::memory_order_relaxed);
  if (tx != watch.tx_seen) {
    watch.tx_seen = tx;
    watch.tx_moved = now;
  }
  // Only an answered check shows the path carries datagrams both ways.
  const std::optional<Instant> answered =
      state.agent ? state.agent->path_answered_at() : std::nullopt;
  const auto check = [&] {
    state.check_consent_now(now);
    watch.probe_sent = now;
  };
  // The receiver puts the path in doubt when the peer detours over the relay.
  if (!watch.doubt_since && cells.path_in_doubt.load(std::memory_order_relaxed))
    watch.doubt_since = now;
  if (watch.doubt_since) {
    if (answered && *answered > *watch.doubt_since) {
      cells.path_in_doubt.store(false, std::memory_order_relaxed);
      watch.doubt_since.reset();
      watch.probe_sent.reset();
    } else if (state.nominated &&
               (!watch.probe_sent || now - *watch.probe_sent >= kPathCheckEvery)) {
      check();
    }
    return;
  }
  if (!state.nominated || cells.on_relay.load(std::memory_order_relaxed)) {
    watch.probe_sent.reset();
    return;
  }
  if (watch.probe_sent) {
    if (answered && *answered >= *watch.probe_sent) {
      watch.probe_sent.reset();
    } else if (now - *watch.probe_sent >= kPathCheckWait) {
      watch.doubt_since = now;
      cells.path_in_doubt.store(true, std::memory_order_relaxed);
    }
    return;
  }
  // Datagrams from the peer at the address we send to show the path works one way at
  // least: enough not to check it.
  std::optional<Instant> heard = answered;
  if (endpoint_rx && (!heard || *endpoint_rx > *heard)) heard = endpoint_rx;
  if (watch.tx_moved &&
      (!heard || (*watch.tx_moved > *heard && now - *heard >= kPathQuietBeforeCheck)))
    check();
}

asio::awaitable<void> IceManager::send_signals(const PeerKey& key,
                                               std::vector<signal::IceSignal> signals) {
  std::shared_ptr<nat_probe::ControlOutbox> outbox;
  {
    auto guard = co_await in_.control_outbox->lock.read();
    outbox = in_.control_outbox->sender;
  }
  std::set<std::string>& logged = logged_signals_.of(key);
  std::vector<std::string> fresh;
  for (const auto& s : signals) {
    std::string form = signal::fmt_ice_signal(s);
    if (logged.insert(form).second) fresh.push_back(std::move(form));
  }
  if (!fresh.empty())
    say(in_.context, "[tarnwick] ice: -> {} to {}...", fmt::join(fresh, ", "), short_key(key));
  if (!outbox) {
    say(in_.context, "[tarnwick] ice: no signaling channel yet - dropped the signals for {}...",
        short_key(key));
    co_return;
  }
  const auto dropped = [&] {
    const auto verdict = queue_full_lines_.should_log(0, in_.context.clock->now());
    if (verdict.log)
      say(in_.context, "[tarnwick] ice: signal queue full, dropped a signal for {}...{}",
          short_key(key), suppressed_suffix(verdict.suppressed));
  };
  // One key agreement for the batch: a large mesh announces to thousands of peers at a time,
  // and keeps the queue full meanwhile. A signal the queue has no room for is not sealed, and
  // a batch with none that fits makes no key agreement.
  std::optional<crypto::SecretBytes<32>> pair_key;
  for (const auto& s : signals) {
    if (outbox->queue().full()) {
      dropped();
      continue;
    }
    if (!pair_key)
      pair_key.emplace(
          signal::derive_signal_key(in_.private_key, in_.context.public_key, key.bytes));
    auto sealed = signal::seal_signal_with_key(*pair_key, s);
    if (!sealed) {
      say(in_.context, "[tarnwick] ice: failed to seal signal: {}", sealed.error());
      continue;
    }
    ClientMsg message = client::Signal{peer_key_text(key), std::move(*sealed)};
    if (!nat_probe::try_send_control(*outbox, std::move(message)).sent) dropped();
  }
}

asio::awaitable<void> IceManager::apply_nomination(const PeerKey& key, const PeerState& peer,
                                                   const udp::endpoint& address, Instant now) {
  PeerCells& cells = *peer.cells;
  const IceContext& context = in_.context;
  bool inside = false;
  {
    auto guard = co_await context.table->route_table.lock.read();
    inside = ice::lies_inside_tunnel(address.address(), context.mesh_prefix,
                                     &context.table->route_table.value);
  }
  if (inside) {
    {
      auto ice = co_await cells.ice_lock.lock();
      if (cells.ice.agent) cells.ice.agent->invalidate_remote_candidate(address);
    }
    if (refused_nominations_.size() > kRefusedNominationsLimit) refused_nominations_.clear();
    if (refused_nominations_.emplace(peer_key_text(key), address_text(address)).second) {
      say(in_.context,
          "[tarnwick] ice: peer {}... nominated {}, which is inside the tunnel (a mesh address "
          "or a route this device accepted) - refused, ICE keeps looking",
          short_key(key), address_text(address));
    }
    co_return;
  }
  const udp::endpoint current = co_await cells.endpoint.get();
  say(in_.context, "[tarnwick] ice: peer {}... nominated {}{}", short_key(key),
      address_text(address),
      current == address ? std::string(" (already in use)")
                         : fmt::format(" (was {})", address_text(current)));
  if (current != address) {
    co_await cells.endpoint.set(address);
    auto guard = co_await context.table->peer_by_endpoint.lock.write();
    context.table->peer_by_endpoint.value.insert_or_assign(address, key);
  }
  // A nominated pair has carried checks both ways directly: that is a direct datagram, and
  // without it two peers that both sit on the relay would never see one again.
  co_await cells.last_direct_rx.set(now);
  co_await handshake_on_path(peer, address, current != address);
}

asio::awaitable<void> IceManager::handshake_on_path(const PeerState& peer,
                                                    const udp::endpoint& address, bool moved) {
  // The handshake the first packet started went to a listed address that may lead nowhere,
  // and the session tries again only after its retry time-out (seconds). Keys made over the
  // path that was just found let the packet it holds go out as soon as the answer is in.
  // The peer answers an initiation only from an address it knows for us, which its own
  // nomination gives it: of the two initiations crossing at nomination, the later one is
  // answered.
  std::array<std::uint8_t, wireguard::kInitiationSize> initiation{};
  {
    auto session = co_await peer.cells->wg_session.lock();
    // A session with keys over the same address needs nothing new.
    if (!moved && peer.cells->session->stats().since_last_handshake) co_return;
    const auto result = peer.cells->session->initiate_handshake(initiation, true);
    if (result.type != wireguard::SessionResult::Type::WriteToNetwork) co_return;
  }
  auto sent = co_await peer_socket::send_on_peer_socket(*in_.sockets, address, initiation);
  if (!sent)
    say(in_.context, "[tarnwick] failed to send to {}: {}", endpoint_text(address), sent.error());
}

asio::awaitable<void> IceManager::direct_or_relay(const PeerKey& key, const PeerState& peer,
                                                  Instant now) {
  PeerCells& cells = *peer.cells;
  bool nominated = false;
  {
    std::optional<runtime::AsyncMutex::Guard> ice = cells.ice_lock.try_lock();
    if (!ice) ice = co_await cells.ice_lock.lock();
    nominated = cells.ice.nominated.has_value();
  }
  if (nominated) {
    const auto last = co_await cells.last_direct_rx.get();
    if (last && whole_seconds(now - *last) < kDirectPathFreshness) {
      co_await cells.no_direct_path_since.set(std::nullopt);
      if (cells.on_relay.exchange(false))
        say(in_.context, "[tarnwick] relay: peer {}... has a direct path again - leaving the relay",
            short_key(key));
      co_return;
    }
  }
  Instant since;
  {
    std::optional<runtime::AsyncRwLock::WriteGuard> guard =
        cells.no_direct_path_since.lock.try_write();
    if (!guard) guard = co_await cells.no_direct_path_since.lock.write();
    if (!cells.no_direct_path_since.value) cells.no_direct_path_since.value = now;
    since = *cells.no_direct_path_since.value;
  }
  const auto waited = whole_seconds(now - since);

  if (!in_.ipv6_host_candidates.empty() && waited >= kIpv6OfferAfter &&
      !cells.ipv6_offered.load()) {
    bool exit_route = false;
    {
      auto guard = co_await in_.context.table->route_table.lock.read();
      exit_route =
          in_.context.table->route_table.value.find(asio::ip::address_v4::any(), 0) != nullptr;
    }
    if (!exit_route) {
      cells.ipv6_offered.store(true);
      {
        auto ice = co_await cells.ice_lock.lock();
        for (const udp::endpoint& address : in_.ipv6_host_candidates)
          ice::push_local_candidate(cells.ice, ice::make_host_candidate(address), address);
        ice::queue_local_signals(cells.ice);
      }
      say(in_.context,
          "[tarnwick] ipv6: peer {}... has no direct IPv4 path after {}s - offering IPv6 {}",
          short_key(key), kIpv6OfferAfter.count(),
          nat_probe::socket_address_list(in_.ipv6_host_candidates));
    }
  }

  if (waited >= kRelayFallbackAfter) {
    if (in_.context.table->relay_connected.load()) {
      if (!cells.on_relay.exchange(true))
        say(in_.context,
            "[tarnwick] relay: peer {}... has no direct path after {}s - falling back to the relay",
            short_key(key), kRelayFallbackAfter.count());
    } else if (cells.on_relay.exchange(false)) {
      say(in_.context, "[tarnwick] relay: peer {}... relay is gone - returning to the direct path",
          short_key(key));
    } else if (!no_relay_warned_) {
      no_relay_warned_ = true;
      say(in_.context,
          "[tarnwick] peer {}... has no direct path and no relay is available - it will stay "
          "unreachable. Check that the coordination server has TARNWICK_RELAY_URL set",
          short_key(key));
    }
  }
}

asio::awaitable<void> run_ice_manager(IceManagerInputs inputs) {
  runtime::Clock& clock = *inputs.context.clock;
  IceManager manager(std::move(inputs));
  for (;;) {
    co_await clock.sleep_for(kIceTick);
    co_await manager.tick(clock.now());
  }
}

}  // namespace tarnwick_core::dataplane
