/*
 * Decides which traffic-triggered log lines get written, using fixed memory. A line passes its
 * key's slot first, then the budget all keys share; lines refused by the budget and counts of
 * evicted keys gather in one total, which take_shared_report hands out. Nothing here locks, so
 * calls on one limiter must not overlap.
 */
#include "dataplane/log_limiter.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

namespace tarnwick_core::dataplane {

std::string suppressed_suffix(std::uint64_t count) {
  if (count == 0) return {};
  return fmt::format(" ({} more since the last report)", count);
}

namespace {

std::chrono::seconds limiter_age(SourceLogLimiter::Instant then, SourceLogLimiter::Instant now) {
  return std::chrono::duration_cast<std::chrono::seconds>(now - then);
}

}  // namespace

SourceLogLimiter::SourceLogLimiter(HashKey key) : hash_key_(key) {}

LogVerdict SourceLogLimiter::should_log(const std::optional<boost::asio::ip::address>& source,
                                        std::uint8_t kind, Instant now) {
  // Bytes left at zero keep keys comparable: lines without a source have family 0 and differ by
  // kind alone.
  SlotKey key{};
  key[1] = kind;
  if (source && source->is_v4()) {
    key[0] = 4;
    const auto bytes = source->to_v4().to_bytes();
    std::copy_n(bytes.begin(), 3, key.begin() + 2);
  } else if (source) {
    key[0] = 6;
    const auto bytes = source->to_v6().to_bytes();
    std::copy_n(bytes.begin(), 8, key.begin() + 2);
  }
  // Rounds to a group's first slot: 1024 / 4 gives 256 groups, so hash 258 picks group 2, slots 8
  // to 11.
  const std::size_t group =
      keyed_hash(hash_key_, key) % (slots_.size() / kSourceLogWays) * kSourceLogWays;
  Slot* found = nullptr;
  Slot* oldest = nullptr;
  for (std::size_t i = group; i < group + kSourceLogWays && found == nullptr; ++i) {
    Slot& candidate = slots_[i];
    if (candidate.used && candidate.key == key) {
      found = &candidate;
    } else if (oldest == nullptr ||
               (oldest->used && (!candidate.used || candidate.last_report < oldest->last_report))) {
      oldest = &candidate;
    }
  }
  Slot& slot = found != nullptr ? *found : *oldest;
  if (slot.used && slot.key == key && limiter_age(slot.last_report, now) < kLogLimitWindow) {
    ++slot.suppressed;
    return {false, slot.suppressed};
  }
  if (limiter_age(window_start_, now) >= kLogLimitWindow) {
    window_start_ = now;
    lines_in_window_ = 0;
  }
  // Refusing before the slot is written means a flood of new keys evicts nothing once the budget
  // is spent, and an expired slot keeps its count.
  if (lines_in_window_ >= kSourceLinesPerWindow) {
    ++shared_;
    return {false, 0};
  }
  ++lines_in_window_;
  std::uint64_t held_back = 0;
  if (slot.used && slot.key == key) {
    held_back = slot.suppressed;
  } else if (slot.used) {
    shared_ += slot.suppressed;  // pushed out: its count is not lost
  }
  slot = Slot{true, key, now, 0};
  return {true, held_back};
}

std::optional<std::uint64_t> SourceLogLimiter::take_shared_report(Instant now) {
  if (shared_ == 0) return std::nullopt;
  // The first report has no earlier one to wait for.
  if (shared_reported_ && limiter_age(*shared_reported_, now) < kLogLimitWindow)
    return std::nullopt;
  shared_reported_ = now;
  return std::exchange(shared_, 0);
}

}  // namespace tarnwick_core::dataplane
