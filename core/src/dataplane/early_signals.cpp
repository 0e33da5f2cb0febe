/*
 * Holds signals per sender within limits on age, signals per sender and number of senders.
 * Storing, taking and listing each lock the mutex and expire old signals first, so none past its
 * lifetime is counted or handed out; the private helpers rely on that lock. Losses go into one
 * shared tally, which a report hands out and resets.
 */
#include "dataplane/early_signals.hpp"

#include <algorithm>

namespace tarnwick_core::dataplane {

void EarlySignals::dropped(const PeerKey& from, std::size_t count) {
  // Expiry calls this even for entries that lost nothing; those must not become the last device
  // named.
  if (count == 0) return;
  drops_.last_from = from;
  drops_.count += count;
}

void EarlySignals::expire(runtime::Instant now) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    auto& signals = it->second.signals;
    // New signals go to the back, so the old ones form a prefix: ages of 12, 10 and 3 seconds give
    // 2.
    std::size_t old = 0;
    while (old < signals.size() && now - signals[old].at >= kEarlySignalLifetime) ++old;
    dropped(it->first, old);
    signals.erase(signals.begin(), signals.begin() + static_cast<std::ptrdiff_t>(old));
    // Empty entries go at once, so they neither take up a device slot nor show up as waiting.
    it = signals.empty() ? entries_.erase(it) : std::next(it);
  }
}

void EarlySignals::keep(const PeerKey& from, signal::IceSignal signal, runtime::Instant now) {
  std::lock_guard lock(mutex_);
  expire(now);
  if (!entries_.contains(from) && entries_.size() >= kEarlySignalPeers) {
    const auto stalest = std::min_element(entries_.begin(), entries_.end(), [](auto& l, auto& r) {
      return l.second.last < r.second.last;
    });
    // Must come before the erase, which destroys the key passed here.
    dropped(stalest->first, stalest->second.signals.size());
    entries_.erase(stalest);
  }
  Entry& entry = entries_[from];
  if (entry.signals.size() >= kEarlySignalsPerPeer) {
    entry.signals.pop_front();
    dropped(from, 1);
  }
  entry.signals.push_back(Kept{now, std::move(signal)});
  entry.last = now;
}

std::vector<signal::IceSignal> EarlySignals::take(const PeerKey& from, runtime::Instant now) {
  std::lock_guard lock(mutex_);
  expire(now);
  std::vector<signal::IceSignal> out;
  const auto it = entries_.find(from);
  if (it == entries_.end()) return out;
  for (Kept& kept : it->second.signals) out.push_back(std::move(kept.signal));
  entries_.erase(it);
  return out;
}

std::vector<PeerKey> EarlySignals::waiting(runtime::Instant now) {
  std::lock_guard lock(mutex_);
  expire(now);
  std::vector<PeerKey> keys;
  keys.reserve(entries_.size());
  for (const auto& [key, entry] : entries_) keys.push_back(key);
  return keys;
}

std::optional<EarlySignalDrops> EarlySignals::drop_report(runtime::Instant now) {
  std::lock_guard lock(mutex_);
  if (drops_.count == 0) return std::nullopt;
  // Inside the window the tally stays and keeps growing, so the next report includes it.
  if (drops_reported_ && now - *drops_reported_ < kLogLimitWindow) return std::nullopt;
  drops_reported_ = now;
  return std::exchange(drops_, EarlySignalDrops{});
}

}  // namespace tarnwick_core::dataplane
