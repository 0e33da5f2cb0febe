// Rate limits for log lines that traffic can trigger: one line per key per minute, and the
// next line tells how many were held back. LogLimiter takes keys that name a peer and a reason
// (there are only as many as there are peers); SourceLogLimiter takes lines that anyone on
// the network can cause, keyed by where they came from.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include <boost/asio/ip/address.hpp>

#include "util/keyed_hash.hpp"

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

// The limiter for lines that a datagram from anyone can cause: unparseable datagrams,
// handshakes from unknown addresses, failed or refused handshakes. Its memory and its work per
// datagram are fixed, however many sources there are:
// - a line is keyed by the source's network (/24 for IPv4, /64 for IPv6: one host holds a
//   whole /64) and its kind, and keys live in a fixed table of slots, in groups of
//   kSourceLogWays that the keyed hash names; a new key takes a free slot of its group or the
//   one reported longest ago, whose count goes to the shared count. With a single slot per
//   hash, two keys that met in it (two kinds from one source, now and then) would push each
//   other out at every datagram: a line each time, until the window's lines were used up and
//   every other line held back;
// - across all keys at most kSourceLinesPerWindow lines are written a window; what is held
//   back beyond that joins the shared count;
// - the shared count is reported by one line at most once a window.
inline constexpr std::size_t kSourceLogSlots = 1024;
inline constexpr std::size_t kSourceLogWays = 4;
inline constexpr std::uint64_t kSourceLinesPerWindow = 60;

class SourceLogLimiter {
 public:
  using Instant = std::chrono::steady_clock::time_point;

  explicit SourceLogLimiter(HashKey key = random_hash_key());

  // `source` is none for a relayed datagram; `kind` names the line.
  LogVerdict should_log(const std::optional<boost::asio::ip::address>& source, std::uint8_t kind,
                        Instant now);
  // The number of lines held back outside the per-key counts since the last report, when
  // there are some and a window has passed since that report; the caller writes it.
  std::optional<std::uint64_t> take_shared_report(Instant now);

 private:
  // The network and the kind, as bytes: family, kind, then 3 (IPv4) or 8 (IPv6) address
  // bytes.
  using SlotKey = std::array<std::uint8_t, 10>;
  struct Slot {
    bool used = false;
    SlotKey key{};
    Instant last_report{};
    std::uint64_t suppressed = 0;
  };

  HashKey hash_key_;
  std::array<Slot, kSourceLogSlots> slots_{};
  Instant window_start_{};
  std::uint64_t lines_in_window_ = 0;
  std::uint64_t shared_ = 0;
  std::optional<Instant> shared_reported_;
};

}  // namespace tarnwick_core::dataplane
