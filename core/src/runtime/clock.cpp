// Clocks and intervals.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/clock.hpp"
#include "runtime/interval.hpp"
#include "runtime/wakeup.hpp"

namespace tarnwick_core::runtime {

namespace asio = boost::asio;

asio::awaitable<void> Clock::sleep_for(Duration duration) {
  co_await sleep_until(now() + duration);
}

// ---- SystemClock

SystemClock::SystemClock(double speedup)
    : speedup_(speedup > 0 ? speedup : 1.0), origin_(std::chrono::steady_clock::now()) {}

Instant SystemClock::now() const {
  const auto real = std::chrono::steady_clock::now();
  if (speedup_ == 1.0) return real;
  // Time is scaled from origin_, so the clock starts at real time and drifts ahead: at a speed-up
  // of 10, 50 ms after construction reads as origin_ plus 500 ms.
  const auto elapsed = std::chrono::duration<double>(real - origin_) * speedup_;
  return origin_ + std::chrono::duration_cast<Duration>(elapsed);
}

asio::awaitable<void> SystemClock::sleep_until(Instant deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // The timer counts real time while the deadline is in this clock's time: 1 s left at a speed-up
  // of 10 arms 100 ms. The cast back to ticks rounds down, so a wake can come slightly early;
  // looking again keeps the promise that now() has reached the deadline.
  for (;;) {
    const auto left = deadline - now();
    if (left <= Duration::zero()) co_return;
    timer.expires_after(
        std::chrono::duration_cast<Duration>(std::chrono::duration<double>(left) / speedup_));
    auto [error] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (error) detail::throw_cancelled();
  }
}

Clock& system_clock() {
  static SystemClock clock;
  return clock;
}

// ---- ManualClock

// Starts well away from the epoch so that instants a test computes backwards stay valid.
ManualClock::ManualClock() : now_(Instant{} + std::chrono::hours(24)) {}

Instant ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

std::size_t ManualClock::sleepers() const {
  std::lock_guard lock(mutex_);
  return sleepers_.size();
}

asio::awaitable<void> ManualClock::sleep_until(Instant deadline) {
  const auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<detail::Wakeup> waiter;
  std::multimap<Instant, std::shared_ptr<detail::Wakeup>>::iterator entry;
  {
    std::lock_guard lock(mutex_);
    // Checked under the same lock as the insert, so advance() cannot pass the deadline in between
    // and leave this sleeper behind.
    if (deadline <= now_) co_return;
    waiter = std::make_shared<detail::Wakeup>(executor);
    entry = sleepers_.emplace(deadline, waiter);
  }
  // True means advance() fired it, having already removed the entry.
  if (co_await waiter->wait()) co_return;
  {
    std::lock_guard lock(mutex_);
    // Gone already when advance() woke it in the same moment.
    for (auto it = sleepers_.lower_bound(deadline); it != sleepers_.end() && it->first == deadline;
         ++it) {
      if (it->second == waiter) {
        sleepers_.erase(it);
        break;
      }
    }
  }
  detail::throw_cancelled();
}

void ManualClock::advance(Duration step) {
  std::vector<std::shared_ptr<detail::Wakeup>> due;
  {
    std::lock_guard lock(mutex_);
    now_ += step;
    // Includes deadlines equal to now_, matching the check in sleep_until().
    auto end = sleepers_.upper_bound(now_);
    for (auto it = sleepers_.begin(); it != end; ++it) due.push_back(std::move(it->second));
    sleepers_.erase(sleepers_.begin(), end);
  }
  // Fired after the lock is released; `due` keeps each wake-up alive even if its sleeper is
  // cancelled meanwhile.
  for (auto& waiter : due) waiter->fire();
}

// ---- Interval

Interval::Interval(Clock& clock, Duration period, MissedTicks mode)
    : clock_(clock), period_(period), mode_(mode), next_(clock.now()) {}

// The first tick is due at once. A cancelled sleep throws before next_ changes, so that tick stays
// due.
asio::awaitable<Instant> Interval::tick() {
  const Instant due = next_;
  co_await clock_.sleep_until(due);
  const Instant served = clock_.now();
  // With a 10 s period, a tick due at 0 but served at 25 puts the next at 35 when skipping, if
  // that exceeds the tolerance; otherwise at 10, so missed ticks follow without waiting.
  if (mode_ == MissedTicks::skip_missed && served - due > kLateTolerance) {
    next_ = served + period_;
  } else {
    next_ = due + period_;
  }
  co_return served;
}

void Interval::reset() {
  next_ = clock_.now() + period_;
}

}  // namespace tarnwick_core::runtime
