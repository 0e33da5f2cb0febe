// Signals from devices the peer list does not hold yet. The coordination server passes a
// device's first signals on as soon as that device starts, which can be before the list that
// names it reaches this one; dropped, they would leave the new agent without the peer's
// credentials until its next re-announce, seconds later. They are kept here, a few per
// device and for a few seconds, and handed to the agent when the list brings the peer.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "dataplane/log_limiter.hpp"
#include "dataplane/peer_key.hpp"
#include "runtime/clock.hpp"
#include "signal/signal.hpp"

namespace tarnwick_core::dataplane {

inline constexpr std::size_t kEarlySignalsPerPeer = 8;
inline constexpr std::size_t kEarlySignalPeers = 64;
inline constexpr std::chrono::seconds kEarlySignalLifetime{10};

// What was given up to keep the bounds: the device of the latest one and how many.
struct EarlySignalDrops {
  PeerKey last_from;
  std::uint64_t count = 0;
};

class EarlySignals {
 public:
  // Keeps one signal. Signals past their lifetime go first; then, beyond the bounds, the
  // device's oldest, or the whole of the device heard from least recently.
  void keep(const PeerKey& from, signal::IceSignal signal, runtime::Instant now);
  // The device's signals in arrival order (none past their lifetime); they leave the store.
  std::vector<signal::IceSignal> take(const PeerKey& from, runtime::Instant now);
  // The devices that have signals waiting (none past their lifetime).
  std::vector<PeerKey> waiting(runtime::Instant now);
  // What was dropped and not yet reported, once a minute at most: a line a minute tells of
  // all the drops of that minute.
  std::optional<EarlySignalDrops> drop_report(runtime::Instant now);

  // The lines about signals kept: one a minute.
  LogLimiter<int> kept_lines;

 private:
  struct Kept {
    runtime::Instant at;
    signal::IceSignal signal;
  };
  struct Entry {
    std::deque<Kept> signals;
    runtime::Instant last{};
  };
  void expire(runtime::Instant now);
  void dropped(const PeerKey& from, std::size_t count);

  mutable std::mutex mutex_;
  std::unordered_map<PeerKey, Entry, PeerKeyHash> entries_;
  EarlySignalDrops drops_;
  std::optional<runtime::Instant> drops_reported_;
};

}  // namespace tarnwick_core::dataplane
