/*
 * Checks a doorbell that remembers a ring until the next wait and counts several rings before a
 * wait as one. Each test runs a single coroutine that rings the bell and then races a wait on it
 * against a timer, so the order of rings and waits is fixed.
 */
#include "runtime/wakeup.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/coro.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using tarnwick_core::runtime::detail::Wakeup;

asio::awaitable<void> nap(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  // With as_tuple a cancelled wait comes back as an error code and not as an exception, so losing
  // the race ends the nap normally.
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// The shape of a loop's wait for news: the doorbell raced against a timer. True when the
// doorbell won.
asio::awaitable<bool> rung_before(Wakeup& bell, std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  // Neither operand starts here: an awaitable runs only once awaited. Both are move-only, hence
  // the moves below.
  auto rung = bell.wait();
  auto timer = nap(limit);
  auto either = std::move(rung) || std::move(timer);
  auto outcome = co_await std::move(either);
  co_return outcome.index() == 0;
}

TEST(Wakeup, AFireAfterAWaitTheTimerWonIsKeptForTheNextWait) {
  asio::io_context ioc;
  Wakeup bell(ioc.get_executor());
  const bool woken = tarnwick_test::run_to_end(ioc, [&]() -> asio::awaitable<bool> {
    EXPECT_FALSE(co_await rung_before(bell, 1ms));  // nobody rang: the timer wins
    bell.fire();
    // The ten seconds are only an upper bound. A remembered ring ends the wait at once, while a
    // lost one would let the timer win and give false.
    co_return co_await rung_before(bell, 10s);
  }());
  EXPECT_TRUE(woken);
}

TEST(Wakeup, FiresCoalesceAndLeaveNoSpuriousWakeBehind) {
  asio::io_context ioc;
  Wakeup bell(ioc.get_executor());
  tarnwick_test::run_to_end(ioc, [&]() -> asio::awaitable<void> {
    bell.fire();
    bell.fire();
    EXPECT_TRUE(co_await rung_before(bell, 10s));
    // If the two rings had been stored separately, the second would end this wait early.
    EXPECT_FALSE(co_await rung_before(bell, 20ms));
  }());
}

}  // namespace
