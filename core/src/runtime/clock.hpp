// The monotonic clock every task reads and sleeps on, injected so tests can run time fast
// (SystemClock with a speed-up) or step it by hand (ManualClock).
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>

namespace tarnwick_core::runtime {

namespace detail {
class Wakeup;
}

using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Instant now() const = 0;
  // Returns once now() has reached `deadline`. Throws operation_aborted when the task is
  // cancelled while sleeping.
  virtual boost::asio::awaitable<void> sleep_until(Instant deadline) = 0;
  boost::asio::awaitable<void> sleep_for(Duration duration);
};

// Monotonic time of the host. With a speed-up above 1 its time runs that many times faster
// than real time, for tests that exercise periods of seconds in milliseconds.
class SystemClock final : public Clock {
 public:
  explicit SystemClock(double speedup = 1.0);
  Instant now() const override;
  boost::asio::awaitable<void> sleep_until(Instant deadline) override;

 private:
  double speedup_;
  Instant origin_;
};

// The process-wide real clock.
Clock& system_clock();

// Time that moves only when a test advances it. Sleepers whose deadline is reached are woken
// by advance(); they resume when their executor next runs.
class ManualClock final : public Clock {
 public:
  ManualClock();
  Instant now() const override;
  boost::asio::awaitable<void> sleep_until(Instant deadline) override;

  void advance(Duration step);
  // Tasks currently asleep on this clock.
  std::size_t sleepers() const;

 private:
  mutable std::mutex mutex_;
  Instant now_;
  std::multimap<Instant, std::shared_ptr<detail::Wakeup>> sleepers_;
};

}  // namespace tarnwick_core::runtime
