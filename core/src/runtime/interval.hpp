// Periodic ticks on an injected clock. The first tick is due at once. What happens after a
// tick served late depends on the mode:
// - skip_missed: a tick served more than 5 ms after it was due makes the next one due a full
//   period after it was served, so missed ticks never come in a burst;
// - burst_missed: the schedule stays fixed and missed ticks are delivered back to back.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "runtime/clock.hpp"

namespace tarnwick_core::runtime {

enum class MissedTicks { skip_missed, burst_missed };

class Interval {
 public:
  Interval(Clock& clock, Duration period, MissedTicks mode = MissedTicks::skip_missed);

  // Sleeps until the next tick is due and returns the instant it was served.
  boost::asio::awaitable<Instant> tick();
  // Makes the next tick due a full period from now.
  void reset();
  Instant next_due() const { return next_; }
  Duration period() const { return period_; }

 private:
  static constexpr Duration kLateTolerance = std::chrono::milliseconds(5);

  Clock& clock_;
  Duration period_;
  MissedTicks mode_;
  Instant next_;
};

}  // namespace tarnwick_core::runtime
