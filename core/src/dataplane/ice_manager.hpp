// The ICE path manager: per peer, which way WireGuard datagrams go. A task of the running
// tunnel drives every peer's ICE agent each 50 ms, sends its checks, seals and queues its
// signals, applies a nominated path to the peer's endpoint, moves peers onto the relay when
// they have had no direct path for a while and back when one appears, and offers IPv6 when
// IPv4 does not get through. The signals the peers send arrive through the control session
// (apply_incoming_signal).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "crypto/secret.hpp"
#include "crypto/x25519.hpp"
#include "dataplane/early_signals.hpp"
#include "dataplane/log_limiter.hpp"
#include "dataplane/peer_state.hpp"
#include "ice/stun.hpp"
#include "nat_probe/control_outbox.hpp"
#include "nat_probe/reprobe.hpp"
#include "peer_socket/peer_socket.hpp"
#include "runtime/clock.hpp"
#include "util/ip_network.hpp"
#include "util/result.hpp"

namespace tarnwick_core::dataplane {

inline constexpr std::chrono::milliseconds kIceTick{50};
// How often the ICE task reads every peer when nothing woke the ICE side
// (PeerTable::ice_wakeups); in between it looks only at the peers that had something due
// within this time when last read.
inline constexpr std::chrono::milliseconds kIdlePeerRecheck{1000};
inline constexpr std::chrono::seconds kDirectPathFreshness{60};
inline constexpr std::chrono::seconds kIpv6OfferAfter{5};
inline constexpr std::chrono::seconds kRelayFallbackAfter{15};
inline constexpr std::chrono::seconds kMinAgentAgeForRestart{10};
inline constexpr std::size_t kRefusedNominationsLimit = 1024;
// A nominated path that traffic went out on and nothing came back from for this long is
// checked at once rather than at its next consent check (seconds away).
inline constexpr std::chrono::milliseconds kPathQuietBeforeCheck{1000};
// A check on the path unanswered for this long puts the path in doubt; the agent sends it
// again meanwhile (its first retransmission comes after 250 ms).
inline constexpr std::chrono::milliseconds kPathCheckWait{1000};
// While the path is in doubt, it is checked this often.
inline constexpr std::chrono::milliseconds kPathCheckEvery{1000};

// What the ICE side of the run shares with the peer-list application, the control session
// and the network watcher.
struct IceContext {
  std::shared_ptr<PeerTable> table;
  std::shared_ptr<nat_probe::LocalCandidates> local_candidates;
  std::optional<IpNetwork> mesh_prefix;
  crypto::X25519Key public_key{};
  runtime::Clock* clock = &runtime::system_clock();
  // Where the lines go; the process log when empty (tests set it).
  std::function<void(std::string_view)> log;
  // Signals that came before the list named their sender; without it they are dropped.
  std::shared_ptr<EarlySignals> early_signals = nullptr;
};

// Inside the mesh prefix or an accepted route narrower than a default route (takes the
// route table's read lock; never call it with an `ice` lock held).
boost::asio::awaitable<bool> is_inside_tunnel(const IceContext& context,
                                              const boost::asio::ip::address& address);

// A new peer's agent with every local candidate of the run, entered in the table's STUN index.
boost::asio::awaitable<IceState> start_peer_agent(const IceContext& context, const PeerKey& peer);

// The peer of `table` whose agent takes the decoded STUN message: the one the table's STUN
// index names, if its agent accepts the message; none otherwise. One index lookup and at most
// one agent asked, however many peers the table holds.
boost::asio::awaitable<std::optional<PeerState>> find_stun_owner(
    PeerTable& table, const ice::StunMessage& message, std::span<const std::uint8_t> datagram);

// Adds a listed address of the peer as a remote host candidate; the construction's error.
Result<void> add_listed_remote_candidate(IceState& state,
                                         const boost::asio::ip::udp::endpoint& address);

// Re-tests every nominated path after the accepted routes changed.
boost::asio::awaitable<void> refuse_paths_inside_routes(const IceContext& context);

// New local candidates after a re-probe: added to every peer's agent, signals queued.
boost::asio::awaitable<void> hand_local_candidates(
    const IceContext& context, const std::vector<nat_probe::LocalCandidate>& candidates);

// One `signal` push: open, find the peer, restart ICE when the peer did, apply. A signal
// from a device the list does not hold yet is kept in the context's early signals (dropped
// without them).
boost::asio::awaitable<void> apply_incoming_signal(const IceContext& context,
                                                   std::string_view from_public_key_b64,
                                                   std::string_view payload,
                                                   const crypto::X25519Key& private_key);

// An opened signal from a peer of the table: restart ICE when the peer did, apply.
boost::asio::awaitable<void> apply_opened_signal(const IceContext& context, const PeerKey& sender,
                                                 const PeerState& peer,
                                                 const signal::IceSignal& incoming);

// After the peer list changed: the signals kept for peers it now holds go to their agents.
boost::asio::awaitable<void> hand_over_early_signals(const IceContext& context);

struct IceManagerInputs {
  IceContext context;
  std::shared_ptr<peer_socket::PeerSockets> sockets;
  std::shared_ptr<nat_probe::ControlOutboxSlot> control_outbox;
  crypto::SecretBytes<32> private_key;
  // At most one global IPv6 address with the IPv6 socket's port; may be empty.
  std::vector<boost::asio::ip::udp::endpoint> ipv6_host_candidates;
};

// Per peer, the log forms of the signals already named in a "-> {} to {}..." line.
class LoggedSignals {
 public:
  // The peer's set, made empty when it has none.
  std::set<std::string>& of(const PeerKey& key);
  // When it holds more peers than `peers` has, drops those not in `peers`; linear in its size.
  void prune(const PeerMap& peers);
  std::size_t size() const { return entries_.size(); }
  bool contains(const PeerKey& key) const { return entries_.contains(key); }

 private:
  std::unordered_map<PeerKey, std::set<std::string>, PeerKeyHash> entries_;
};

class IceManager {
 public:
  explicit IceManager(IceManagerInputs inputs);
  ~IceManager();
  IceManager(const IceManager&) = delete;
  IceManager& operator=(const IceManager&) = delete;

  // One tick at `now`: every peer's step, except for peers with nothing due.
  boost::asio::awaitable<void> tick(runtime::Instant now);

 private:
  // Whether peer_step(now) would do nothing for the peer. Tries the cells' locks only (the
  // table's read lock is held): a busy lock counts as something to do.
  bool idle(PeerCells& cells, runtime::Instant now) const;
  boost::asio::awaitable<void> peer_step(const PeerKey& key, const PeerState& peer,
                                         runtime::Instant now);
  // Puts the nominated path in doubt when it stops answering, and out of it when it answers
  // a check again (under the peer's `ice` lock; `endpoint_rx` read before it).
  static void watch_path(PeerCells& cells, IceState& state,
                         std::optional<runtime::Instant> endpoint_rx, runtime::Instant now);
  boost::asio::awaitable<void> send_signals(const PeerKey& key,
                                            std::vector<signal::IceSignal> signals);
  boost::asio::awaitable<void> apply_nomination(const PeerKey& key, const PeerState& peer,
                                                const boost::asio::ip::udp::endpoint& address,
                                                runtime::Instant now);
  // A handshake over a newly nominated path, unless the session already has keys over it.
  boost::asio::awaitable<void> handshake_on_path(const PeerState& peer,
                                                 const boost::asio::ip::udp::endpoint& address,
                                                 bool moved);
  boost::asio::awaitable<void> direct_or_relay(const PeerKey& key, const PeerState& peer,
                                               runtime::Instant now);

  IceManagerInputs in_;
  LoggedSignals logged_signals_;
  // One "signal queue full" line a minute for all peers: with thousands of peers starting
  // their checks at once the queue stays full, and a line per dropped signal would flood.
  LogLimiter<int> queue_full_lines_;
  std::set<std::pair<std::string, std::string>> refused_nominations_;
  bool no_relay_warned_ = false;
  std::optional<runtime::Instant> last_whole_pass_;
  std::uint64_t wakeups_seen_ = 0;
  // The peers that had something due within kIdlePeerRecheck when the last tick read them.
  std::vector<PeerKey> busy_;
};

// The task body; never returns by itself.
boost::asio::awaitable<void> run_ice_manager(IceManagerInputs inputs);

}  // namespace tarnwick_core::dataplane
