/*
 * Checks the clocks and the periodic ticks built on them, nearly all in manual time. A test
 * advances the manual clock and then settles the io_context, so that sleepers now due can run
 * before anything is checked. The interval cases are a table of such steps, played against one
 * task that ticks without end.
 */
#include "runtime/interval.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "runtime/clock.hpp"
#include "runtime/task.hpp"
#include "support/coro.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using tarnwick_core::runtime::Duration;
using tarnwick_core::runtime::Instant;
using tarnwick_core::runtime::Interval;
using tarnwick_core::runtime::ManualClock;
using tarnwick_core::runtime::MissedTicks;
using tarnwick_core::runtime::SystemClock;
using tarnwick_core::runtime::Task;
using tarnwick_test::settle;

TEST(ManualClock, SleeperWakesOnlyOnceItsDeadlineIsReached) {
  asio::io_context ioc;
  ManualClock clock;
  bool woke = false;
  // The clock and flag are passed as parameters, not captured: the closure is gone after this
  // statement, while the coroutine frame keeps its parameters.
  Task::spawn(ioc.get_executor(), [](ManualClock& c, bool& flag) -> asio::awaitable<void> {
    co_await c.sleep_for(10s);
    flag = true;
  }(clock, woke));
  settle(ioc);
  EXPECT_EQ(clock.sleepers(), 1u);
  clock.advance(9s);
  settle(ioc);
  EXPECT_FALSE(woke);
  clock.advance(1s);
  settle(ioc);
  EXPECT_TRUE(woke);
  EXPECT_EQ(clock.sleepers(), 0u);
}

// Nobody advances the clock here, so a sleep that really waited would never end.
TEST(ManualClock, SleepIntoThePastReturnsAtOnce) {
  asio::io_context ioc;
  ManualClock clock;
  tarnwick_test::run_to_end(ioc, clock.sleep_until(clock.now() - 1s));
  tarnwick_test::run_to_end(ioc, clock.sleep_for(0s));
}

// Drives an interval on a manual clock: each step advances the clock and records the
// offsets from the start (in ms) of the ticks served by then.
struct Step {
  Duration advance;
  // Cumulative: each step lists all ticks since the start, not just the new ones.
  std::vector<long> ticks_so_far;
};

struct IntervalCase {
  const char* name;
  MissedTicks mode;
  std::vector<Step> steps;
};

// Found by GoogleTest through the argument's namespace, so a failure shows the case's name.
void PrintTo(const IntervalCase& c, std::ostream* os) {
  *os << c.name;
}

class IntervalTable : public ::testing::TestWithParam<IntervalCase> {};

TEST_P(IntervalTable, TicksAsScheduled) {
  const auto& c = GetParam();
  asio::io_context ioc;
  ManualClock clock;
  const Instant start = clock.now();
  Interval interval(clock, 1s, c.mode);
  std::vector<long> served;
  Task ticker = Task::spawn(
      ioc.get_executor(), tarnwick_test::keep([&]() -> asio::awaitable<void> {
        for (;;) {
          // What is recorded is the time tick returns, which can be later than the time it was
          // due.
          const Instant at = co_await interval.tick();
          served.push_back(
              std::chrono::duration_cast<std::chrono::milliseconds>(at - start).count());
        }
      }));
  settle(ioc);
  EXPECT_EQ(served, std::vector<long>{0}) << "the first tick is due at once";
  for (const auto& step : c.steps) {
    clock.advance(step.advance);
    settle(ioc);
    EXPECT_EQ(served, step.ticks_so_far)
        << "after advancing to " << (clock.now() - start) / 1ms << " ms";
  }
  // The ticker loops forever and uses the locals by reference, so it is ended while they still
  // exist.
  ticker.abort();
  settle(ioc);
  EXPECT_TRUE(ticker.finished());
}

// A tick 5 ms late (1005) keeps the schedule and the next comes at 2000; one 6 ms late (1006)
// moves it to 2006. After a jump to 3500, skipping serves one tick and the next at 4500, while
// bursting serves those of 1000, 2000 and 3000 at once and then keeps to 4000.
const IntervalCase kIntervalCases[] = {
    {"on_time",
     MissedTicks::skip_missed,
     {{999ms, {0}}, {1ms, {0, 1000}}, {1000ms, {0, 1000, 2000}}}},
    {"late_within_tolerance_keeps_schedule",
     MissedTicks::skip_missed,
     {{1005ms, {0, 1005}}, {995ms, {0, 1005, 2000}}}},
    {"late_beyond_tolerance_restarts_period",
     MissedTicks::skip_missed,
     {{1006ms, {0, 1006}}, {994ms, {0, 1006}}, {6ms, {0, 1006, 2006}}}},
    {"missed_ticks_are_skipped",
     MissedTicks::skip_missed,
     {{3500ms, {0, 3500}}, {999ms, {0, 3500}}, {1ms, {0, 3500, 4500}}}},
    {"missed_ticks_come_back_to_back",
     MissedTicks::burst_missed,
     {{3500ms, {0, 3500, 3500, 3500}}, {500ms, {0, 3500, 3500, 3500, 4000}}}},
};

INSTANTIATE_TEST_SUITE_P(Modes, IntervalTable, ::testing::ValuesIn(kIntervalCases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(Interval, ResetMakesTheNextTickDueAFullPeriodLater) {
  ManualClock clock;
  Interval interval(clock, 2s);
  clock.advance(500ms);
  interval.reset();
  // Counted from the reset: 500 ms + 2 s, so 2500 ms after the start.
  EXPECT_EQ(interval.next_due(), clock.now() + 2s);
}

TEST(SystemClock, SpeedUpRunsLongSleepsQuickly) {
  asio::io_context ioc;
  SystemClock fast(1000.0);
  const Instant before = fast.now();
  tarnwick_test::run_to_end(ioc, fast.sleep_for(20s));  // about 20 ms of real time
  // Only a lower bound, since a real sleep may overrun; now() has to run at the faster rate too.
  EXPECT_GE(fast.now() - before, 20s);
}

}  // namespace
