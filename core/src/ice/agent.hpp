// An ICE agent for one UDP component (RFC 8445), sans-IO: it owns no socket and reads no
// clock. The caller hands it datagrams and the time, and takes from it the datagrams to send
// and the events to act on, so it can share the WireGuard peer socket.
#pragma once

#include <cstdint>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "ice/candidate.hpp"
#include "ice/check_list.hpp"
#include "ice/consent.hpp"
#include "ice/stun.hpp"
#include "runtime/clock.hpp"

namespace tarnwick_core::ice {

struct Credentials {
  std::string ufrag;
  std::string pwd;
  bool operator==(const Credentials&) const = default;
};

// 16 and 22 letters and digits from the OS random source.
Credentials random_credentials();

enum class ConnectionState : std::uint8_t { New, Checking, Connected, Completed, Disconnected };
// "New", "Checking", ... as the agent spells them.
std::string_view connection_state_name(ConnectionState state);

struct StateChanged {
  ConnectionState state;
};
struct NominatedPairChanged {
  boost::asio::ip::udp::endpoint local;
  boost::asio::ip::udp::endpoint remote;
};
using AgentEvent = std::variant<StateChanged, NominatedPairChanged>;

struct Transmit {
  boost::asio::ip::udp::endpoint destination;
  std::vector<std::uint8_t> bytes;
};

class Agent {
 public:
  Agent(Credentials local, bool controlling);

  const Credentials& local_credentials() const { return local_; }
  const std::optional<Credentials>& remote_credentials() const { return remote_; }
  bool controlling() const { return controlling_; }
  ConnectionState state() const { return state_; }
  std::optional<boost::asio::ip::udp::endpoint> nominated_remote() const;

  // Adds one of this device's candidates; returns it as held (with this agent's username
  // fragment), or none when it is redundant with one already held (same address and base).
  std::optional<Candidate> add_local_candidate(Candidate candidate);
  // Nothing changes when both equal the current ones.
  void set_remote_credentials(std::string ufrag, std::string pwd);
  void add_remote_candidate(Candidate candidate);
  // Drops the remote candidate with this address and its pairs and never takes it again; a
  // nomination on it is withdrawn (reported as Disconnected) and the agent keeps looking.
  void invalidate_remote_candidate(const boost::asio::ip::udp::endpoint& address);

  // Sends due checks and retransmissions, nominates, runs consent freshness.
  void handle_timeout(runtime::Instant now);
  // False when handle_timeout(now) would change nothing: no check or retry due, no pair
  // waiting for its turn, no nomination to make, no consent check or expiry.
  bool timeout_due(runtime::Instant now) const;
  // Transmits or events not taken yet.
  bool has_output() const { return !transmits_.empty() || !events_.empty(); }
  // When a check of ours on the nominated pair was last answered: the last time the path was
  // seen to carry datagrams both ways (a request of the peer's shows one way only). None
  // without a nomination.
  std::optional<runtime::Instant> path_answered_at() const;
  // A consent check on the nominated pair now rather than when the next one is due, in place
  // of one in flight; its response grants consent as any other does. It changes nothing of
  // when consent runs out.
  void check_consent_now(runtime::Instant now);
  std::vector<Transmit> take_transmits();
  std::vector<AgentEvent> take_events();

  // How many checks (transactions) this agent has opened so far; only handle_timeout opens
  // them. With transactions(), what an index of the agents' checks needs to keep up.
  std::uint64_t checks_opened() const { return checks_opened_; }
  // The transaction ids of the checks in flight now.
  std::vector<TransactionId> transactions() const;

  // Whether a decoded STUN message is for this agent: a request whose USERNAME is our
  // fragment, a colon and the peer's (any peer fragment while it is unknown) with an
  // integrity that verifies under our password; or a response to one of our checks whose
  // integrity verifies under the peer's password. No side effects.
  bool accepts(const StunMessage& message, std::span<const std::uint8_t> datagram) const;
  // A STUN datagram that `accepts` took, from `source` to this device's `local` address.
  void handle_stun(runtime::Instant now, const boost::asio::ip::udp::endpoint& source,
                   const boost::asio::ip::udp::endpoint& local, const StunMessage& message,
                   std::span<const std::uint8_t> datagram);

 private:
  // The base this device checks from for a remote address's family.
  bool refused(const boost::asio::ip::udp::endpoint& address) const;
  std::optional<Candidate> local_base_for(const boost::asio::ip::address& remote) const;
  void pair_with_locals(const Candidate& remote);
  void start_check(std::size_t pair, runtime::Instant now, bool use_candidate);
  void send_stun_request(CandidatePair& pair, runtime::Instant now, bool use_candidate);
  void on_request(runtime::Instant now, const boost::asio::ip::udp::endpoint& source,
                  const boost::asio::ip::udp::endpoint& local, const StunMessage& message);
  void on_response(runtime::Instant now, const boost::asio::ip::udp::endpoint& source,
                   const StunMessage& message);
  void nominate(std::size_t pair, runtime::Instant now);
  void drop_nomination(runtime::Instant now);
  void set_state(ConnectionState next);
  void respond(const StunMessage& request, const boost::asio::ip::udp::endpoint& source,
               std::optional<std::uint16_t> error);
  std::uint32_t jitter() { return static_cast<std::uint32_t>(rng_()); }

  Credentials local_;
  std::optional<Credentials> remote_;
  bool controlling_;
  std::uint64_t tie_breaker_;
  std::vector<Candidate> local_candidates_;
  std::vector<Candidate> remote_candidates_;
  std::vector<boost::asio::ip::udp::endpoint> refused_;  // invalidated remote addresses
  CheckList checks_;
  std::vector<std::size_t> triggered_;  // pair indexes, oldest first
  std::optional<std::size_t> nominated_;
  bool nominating_ = false;
  std::optional<runtime::Instant> first_valid_at_;
  runtime::Instant next_check_{};
  ConsentTimer consent_;
  ConnectionState state_ = ConnectionState::New;
  std::uint64_t checks_opened_ = 0;
  std::vector<Transmit> transmits_;
  std::vector<AgentEvent> events_;
  std::minstd_rand rng_;
};

// Limits on what a peer can make an agent hold.
inline constexpr std::size_t kMaxRemoteCandidates = 32;
inline constexpr std::size_t kMaxLocalCandidates = 16;

}  // namespace tarnwick_core::ice
