// Rate limit for log lines that anyone on the network can trigger (drops, decapsulation
// errors, unparseable datagrams): one line per key per minute, and the next line tells how
// many were held back. The key is whatever names the source and the reason, e.g. (peer,
// reason code) or (source address, error kind).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

namespace tarnwick_core::dataplane {

inline constexpr std::chrono::seconds kLogLimitWindow{60};
// Stale keys are shed only when the table has grown this large and a new key arrives, so a
// flood of distinct sources cannot grow it without bound while fresh keys stay.
inline constexpr std::size_t kLogLimitPruneAt = 256;

struct LogVerdict {
  bool log = false;
  // With log: the lines held back since the last report (for suppressed_suffix). Without
  // log: the count so far, this one included.
  std::uint64_t suppressed = 0;
};

// " ({} more since the last report)" with the count, or empty for 0.
std::string suppressed_suffix(std::uint64_t count);

template <class Key, class Hash = std::hash<Key>, class KeyEqual = std::equal_to<Key>>
class LogLimiter {
 public:
  using Instant = std::chrono::steady_clock::time_point;

  LogVerdict should_log(const Key& key, Instant now) {
    std::lock_guard lock(mutex_);
    if (auto it = entries_.find(key); it != entries_.end()) {
      Entry& entry = it->second;
      if (age(entry.last_report, now) < kLogLimitWindow) {
        ++entry.suppressed;
        return {false, entry.suppressed};
      }
      const std::uint64_t held_back = entry.suppressed;
      entry = Entry{now, 0};
      return {true, held_back};
    }
    if (entries_.size() >= kLogLimitPruneAt) {
      std::erase_if(entries_, [&](const auto& item) {
        return age(item.second.last_report, now) >= kLogLimitWindow;
      });
    }
    entries_.emplace(key, Entry{now, 0});
    return {true, 0};
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
  }

 private:
  struct Entry {
    Instant last_report;
    std::uint64_t suppressed = 0;
  };

  // Ages count in whole seconds, as every age in the data plane does.
  static std::chrono::seconds age(Instant then, Instant now) {
    return std::chrono::duration_cast<std::chrono::seconds>(now - then);
  }

  mutable std::mutex mutex_;
  std::unordered_map<Key, Entry, Hash, KeyEqual> entries_;
};

}  // namespace tarnwick_core::dataplane
