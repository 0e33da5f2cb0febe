/*
 * Checks the life of a spawned coroutine: how it ends (completed, failed or aborted), what its
 * handle reports, and that an abort reaches it wherever it is suspended. Most tests spawn a body
 * on a local io_context, run the context by hand, abort through the handle, and run the context
 * again, because the abort takes effect inside the coroutine and not in the abort call. The last
 * test does the same while four threads run one context, with a mutex shared by all the tasks.
 */
#include "runtime/task.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include <boost/asio/steady_timer.hpp>

#include "runtime/async_mutex.hpp"
#include "runtime/clock.hpp"
#include "runtime/queue.hpp"
#include "runtime/stop_signal.hpp"
#include "support/coro.hpp"

namespace {

namespace asio = boost::asio;
using tarnwick_core::runtime::AsyncMutex;
using tarnwick_core::runtime::BoundedQueue;
using tarnwick_core::runtime::ManualClock;
using tarnwick_core::runtime::StopSignal;
using tarnwick_core::runtime::Task;
using tarnwick_test::settle;

TEST(Task, BodyThatReturnsCompletes) {
  asio::io_context ioc;
  bool ran = false;
  // The flag is a parameter and not a capture because the lambda object is a temporary that dies
  // at the end of this statement. Parameters are kept in the coroutine frame, while captures would
  // be read from the dead object.
  Task task = Task::spawn(ioc.get_executor(), [](bool& flag) -> asio::awaitable<void> {
    flag = true;
    co_return;
  }(ran));
  // The context has not run yet, so the body cannot have finished.
  EXPECT_FALSE(task.finished());
  settle(ioc);
  EXPECT_TRUE(ran);
  EXPECT_TRUE(task.finished());
  EXPECT_EQ(task.outcome(), Task::Outcome::completed);
  EXPECT_EQ(task.failure(), "");
}

TEST(Task, ExceptionIsKeptAsFailureText) {
  asio::io_context ioc;
  Task task = Task::spawn(ioc.get_executor(), []() -> asio::awaitable<void> {
    throw std::runtime_error("socket vanished");
    // Never reached, but it makes the lambda a coroutine. Without it the throw would leave the
    // lambda at the call, before spawn had a task to record it in.
    co_return;
  }());
  settle(ioc);
  EXPECT_TRUE(task.finished());
  EXPECT_EQ(task.outcome(), Task::Outcome::failed);
  EXPECT_EQ(task.failure(), "socket vanished");
}

// A task that waits on each kind of thing a task can wait on must end cleanly on abort, and
// the thing it waited on must be left usable.
struct AbortCase {
  const char* name;
  std::function<asio::awaitable<void>()> wait;
  std::function<void()> check_after;
};

TEST(Task, AbortEndsTaskWaitingOnAnything) {
  asio::io_context ioc;
  AsyncMutex mutex;
  // Taken up front so that the mutex case really has to wait; its check_after gives the lock back.
  auto held = mutex.try_lock();
  ASSERT_TRUE(held);
  BoundedQueue<int> queue(4);
  StopSignal stop;
  ManualClock clock;
  auto destroyed = std::make_shared<int>(0);

  // The array owns the lambdas and outlives every coroutine started from them in the loop, so
  // their captures stay valid while a coroutine is suspended.
  const AbortCase cases[] = {
      {"timer",
       []() -> asio::awaitable<void> {
         asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
         co_await timer.async_wait(asio::use_awaitable);
       },
       [] {}},
      {"mutex", [&]() -> asio::awaitable<void> { auto guard = co_await mutex.lock(); },
       [&] {
         // The test's own hold goes first. After that try_lock can succeed only if the lock was
         // not passed on to the aborted waiter.
         held->unlock();
         EXPECT_TRUE(mutex.try_lock()) << "the aborted waiter must not keep the mutex";
       }},
      {"queue", [&]() -> asio::awaitable<void> { (void)co_await queue.pop(); },
       [&] {
         // A waiter left behind by the abort could swallow the 7, and try_pop would then find
         // nothing.
         EXPECT_TRUE(queue.try_push(7));
         EXPECT_EQ(queue.try_pop(), 7) << "the item must not go to the aborted consumer";
       }},
      {"stop signal", [&]() -> asio::awaitable<void> { co_await stop.wait(); }, [] {}},
      {"manual clock",
       [&]() -> asio::awaitable<void> { co_await clock.sleep_for(std::chrono::hours(1)); },
       [&] { EXPECT_EQ(clock.sleepers(), 0u); }},
      {"frame with locals",
       [destroyed]() -> asio::awaitable<void> {
         // The object is initialised in place with no temporary, so its destructor runs once per
         // frame and the count ends at exactly 1.
         struct Counted {
           std::shared_ptr<int> count;
           ~Counted() { ++*count; }
         } local{destroyed};
         asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
         co_await timer.async_wait(asio::use_awaitable);
       },
       [&] { EXPECT_EQ(*destroyed, 1) << "locals of the aborted frame must be destroyed"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Task task = Task::spawn(ioc.get_executor(), c.wait());
    settle(ioc);
    // The task must be suspended at this point; a body that had already ended would make the abort
    // prove nothing.
    ASSERT_FALSE(task.finished());
    task.abort();
    settle(ioc);
    EXPECT_TRUE(task.finished());
    EXPECT_EQ(task.outcome(), Task::Outcome::aborted) << task.failure();
    c.check_after();
  }
}

TEST(Task, AbortRightAfterSpawnEndsBeforeTheFirstWait) {
  asio::io_context ioc;
  Task task = Task::spawn(ioc.get_executor(), []() -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await timer.async_wait(asio::use_awaitable);
  }());
  // No settle comes between spawn and abort, so the request arrives before the body has reached
  // its timer and must still be in force when it gets there.
  task.abort();
  ioc.run();  // returns only if the timer wait was cancelled
  EXPECT_EQ(task.outcome(), Task::Outcome::aborted);
}

TEST(Task, AbortOfBusyTaskLandsAtItsNextAwait) {
  asio::io_context ioc;
  int rounds = 0;
  Task task = Task::spawn(ioc.get_executor(), [](int& count) -> asio::awaitable<void> {
    for (;;) {
      ++count;
      co_await tarnwick_test::yield();
    }
  }(rounds));
  // The body never ends by itself, so run() would not return here. Single steps let it go round a
  // little before the abort.
  for (int i = 0; i < 5; ++i) ioc.run_one();
  task.abort();
  ioc.restart();
  ioc.run();
  EXPECT_EQ(task.outcome(), Task::Outcome::aborted);
  EXPECT_GT(rounds, 0);
}

TEST(Task, AbortAfterFinishAndRepeatedAbortAreHarmless) {
  asio::io_context ioc;
  Task task = Task::spawn(ioc.get_executor(), []() -> asio::awaitable<void> { co_return; }());
  settle(ioc);
  task.abort();
  task.abort();
  settle(ioc);
  // An abort that comes too late does not overwrite the outcome already recorded.
  EXPECT_EQ(task.outcome(), Task::Outcome::completed);
  // A default-constructed handle has no task behind it: abort does nothing and finished stays
  // false.
  Task empty;
  empty.abort();
  EXPECT_FALSE(empty.finished());
}

TEST(Task, JoinWaitsForAbortedTaskFromAnotherTask) {
  asio::io_context ioc;
  Task sleeper = Task::spawn(ioc.get_executor(), []() -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await timer.async_wait(asio::use_awaitable);
  }());
  bool joined = false;
  // The handle is passed by value. The copy refers to the same task, so the abort made through it
  // shows in sleeper afterwards.
  tarnwick_test::run_to_end(ioc, [](Task t, bool& flag) -> asio::awaitable<void> {
    t.abort();
    co_await t.join();
    // Read right after join, so the flag is true only if the task had already finished when join
    // returned.
    flag = t.finished();
  }(sleeper, joined));
  EXPECT_TRUE(joined);
  EXPECT_EQ(sleeper.outcome(), Task::Outcome::aborted);
}

TEST(Task, AbortFromOtherThreadsWhileRunningOnSeveralThreads) {
  asio::io_context ioc;
  // Keeps run() from returning in the threads before any task is spawned. Once it is reset, the
  // threads end when no work is left, so the joins below also depend on every endless loop having
  // been aborted.
  auto work = asio::make_work_guard(ioc);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&ioc] { ioc.run(); });
  AsyncMutex mutex;
  std::vector<Task> tasks;
  for (int i = 0; i < 64; ++i) {
    tasks.push_back(Task::spawn(ioc.get_executor(), [](AsyncMutex& m) -> asio::awaitable<void> {
      for (;;) {
        auto guard = co_await m.lock();
        // Yields while holding the lock, so aborts can meet the holder as well as tasks queued for
        // the mutex.
        co_await tarnwick_test::yield();
      }
    }(mutex)));
  }
  for (auto& t : tasks) t.abort();
  work.reset();
  for (auto& t : threads) t.join();
  for (auto& t : tasks) {
    EXPECT_TRUE(t.finished());
    EXPECT_EQ(t.outcome(), Task::Outcome::aborted) << t.failure();
  }
  // Free at the end: no aborted task kept the lock or was handed it after its abort.
  EXPECT_TRUE(mutex.try_lock());
}

}  // namespace
