// The check list of one agent (RFC 8445 section 6.1.2): candidate pairs, their priorities and
// states, and the retransmission of the one check each pair may have in flight.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "ice/candidate.hpp"
#include "ice/stun.hpp"
#include "runtime/clock.hpp"

namespace tarnwick_core::ice {

using runtime::Duration;
using runtime::Instant;

// Pacing of new checks (Ta), the first retransmission time-out and its ceiling, and how many
// times one check is sent before its pair fails.
inline constexpr Duration kPacing = std::chrono::milliseconds(50);
inline constexpr Duration kInitialRto = std::chrono::milliseconds(250);
inline constexpr Duration kMaxRto = std::chrono::milliseconds(1600);
inline constexpr int kMaxSends = 7;
// A failed pair is tried again after this, doubling up to the ceiling: a path that comes
// back (a firewall opened, a NAT rebooted) is found without an ICE restart.
inline constexpr Duration kFirstRetry = std::chrono::seconds(2);
inline constexpr Duration kMaxRetry = std::chrono::seconds(15);

enum class PairState : std::uint8_t { waiting, in_progress, succeeded, failed };

struct InFlight {
  TransactionId id{};
  std::vector<std::uint8_t> request;  // sent again as it is
  Instant next_send{};
  Duration rto = kInitialRto;
  int sends = 0;
  bool use_candidate = false;
};

struct CandidatePair {
  Candidate local;  // a base of this device: where the checks leave from
  Candidate remote;
  std::uint64_t priority = 0;
  PairState state = PairState::waiting;
  std::optional<InFlight> check;
  // The controlled side saw USE-CANDIDATE for this pair before its own check succeeded.
  bool nominate_on_success = false;
  int failures = 0;
  Instant retry_at{};
  // When a check of ours on this pair was last answered.
  std::optional<Instant> answered;
};

// RFC 8445 section 6.1.2.3: G is the controlling agent's candidate priority.
std::uint64_t pair_priority(std::uint32_t controlling, std::uint32_t controlled);

class CheckList {
 public:
  std::vector<CandidatePair>& pairs() { return pairs_; }
  const std::vector<CandidatePair>& pairs() const { return pairs_; }

  // Adds the pair unless one with the same local base and remote address exists; the index
  // of the pair either way.
  std::size_t add(const Candidate& local, const Candidate& remote, bool controlling);
  std::optional<std::size_t> find(const boost::asio::ip::udp::endpoint& local,
                                  const boost::asio::ip::udp::endpoint& remote) const;
  std::optional<std::size_t> find_transaction(const TransactionId& id) const;
  // After a role change the priorities are computed the other way round.
  void reprioritise(bool controlling);
  // Drops every pair with this remote address.
  void remove_remote(const boost::asio::ip::udp::endpoint& remote);

  // The waiting pair with the highest priority.
  std::optional<std::size_t> next_waiting() const;
  // The succeeded pair with the highest priority.
  std::optional<std::size_t> best_valid() const;
  // Whether a pair that may still succeed soon outranks `priority`: one not checked yet, or
  // whose first check is within its time-out.
  bool higher_pending(std::uint64_t priority) const;
  bool any_pending() const;

 private:
  std::vector<CandidatePair> pairs_;
};

}  // namespace tarnwick_core::ice
