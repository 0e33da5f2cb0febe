#include "runtime/stop_signal.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "runtime/task.hpp"
#include "support/coro.hpp"

namespace {

namespace asio = boost::asio;
using tarnwick_core::runtime::StopSignal;
using tarnwick_core::runtime::Task;

TEST(StopSignal, WaitAfterSetReturnsAtOnce) {
  asio::io_context ioc;
  StopSignal stop;
  stop.set();
  stop.set();
  EXPECT_TRUE(stop.is_set());
  tarnwick_test::run_to_end(ioc, stop.wait());  // would never return otherwise
}

TEST(StopSignal, SetFromAnotherThreadWakesEveryWaiter) {
  asio::io_context ioc;
  StopSignal stop;
  std::atomic<int> woken{0};
  std::vector<Task> tasks;
  for (int i = 0; i < 8; ++i) {
    tasks.push_back(
        Task::spawn(ioc.get_executor(), tarnwick_test::keep([&]() -> asio::awaitable<void> {
                      co_await stop.wait();
                      ++woken;
                    })));
  }
  tarnwick_test::settle(ioc);
  EXPECT_EQ(woken, 0);
  std::thread setter([&stop] { stop.set(); });
  tarnwick_test::run_on_threads(ioc, 2);
  setter.join();
  EXPECT_EQ(woken, 8);
  for (auto& t : tasks) EXPECT_EQ(t.outcome(), Task::Outcome::completed);
}

// A waiter whose runtime ends before the signal is set (its frame destroyed unrun) leaves
// nothing of that runtime behind in the signal, which a later set or the signal's own end
// would use.
TEST(StopSignal, AWaiterWhoseRuntimeEndedFirstLeavesNothingBehind) {
  for (const bool set_later : {true, false}) {
    auto stop = std::make_unique<StopSignal>();
    {
      asio::io_context ioc;
      asio::co_spawn(
          ioc, [&stop]() -> asio::awaitable<void> { co_await stop->wait(); }, asio::detached);
      tarnwick_test::settle(ioc);
    }
    if (set_later) stop->set();
    stop.reset();
  }
}

}  // namespace
