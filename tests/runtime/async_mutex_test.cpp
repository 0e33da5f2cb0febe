/*
 * Tests of a coroutine mutex: arrival order, handover to queued waiters, aborted waiters, guard
 * ownership and exclusion across threads. Most of them take the lock with try_lock outside any
 * coroutine, spawn tasks that queue behind it, and let settle run those tasks until they wait.
 * Releasing the held guard and settling again then shows, through a shared vector of ids, who got
 * the lock and in which order.
 */
#include "runtime/async_mutex.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "runtime/task.hpp"
#include "support/coro.hpp"

namespace {

namespace asio = boost::asio;
using tarnwick_core::runtime::AsyncMutex;
using tarnwick_core::runtime::Task;
using tarnwick_test::settle;

// Records its id only once it owns the lock. The guard's destructor releases the lock when the
// coroutine ends, which lets the next waiter in.
asio::awaitable<void> take_and_record(AsyncMutex& mutex, std::vector<int>& order, int id) {
  auto guard = co_await mutex.lock();
  order.push_back(id);
}

TEST(AsyncMutex, WaitersGetTheLockInArrivalOrder) {
  asio::io_context ioc;
  AsyncMutex mutex;
  std::vector<int> order;
  auto held = mutex.try_lock();
  ASSERT_TRUE(held);
  for (int id = 1; id <= 4; ++id)
    Task::spawn(ioc.get_executor(), take_and_record(mutex, order, id));
  settle(ioc);
  // All four tasks have started and wait, since the test still holds the lock.
  EXPECT_TRUE(order.empty());
  held->unlock();
  settle(ioc);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
  // Shows that the last waiter gave the lock back. The guard made here is a temporary, so it
  // releases the lock again at once.
  EXPECT_TRUE(mutex.try_lock());
}

TEST(AsyncMutex, TryLockNeitherTakesAHeldLockNorPassesQueuedWaiters) {
  asio::io_context ioc;
  AsyncMutex mutex;
  std::vector<int> order;
  auto held = mutex.try_lock();
  ASSERT_TRUE(held);
  EXPECT_FALSE(mutex.try_lock());
  Task::spawn(ioc.get_executor(), take_and_record(mutex, order, 1));
  settle(ioc);
  held->unlock();
  // Handed to the waiter, which has not run yet: the lock is not free for a newcomer.
  EXPECT_FALSE(mutex.try_lock());
  settle(ioc);
  EXPECT_EQ(order, std::vector<int>{1});
  EXPECT_TRUE(mutex.try_lock());
}

TEST(AsyncMutex, AbortedWaiterLeavesTheQueue) {
  asio::io_context ioc;
  AsyncMutex mutex;
  std::vector<int> order;
  auto held = mutex.try_lock();
  ASSERT_TRUE(held);
  Task::spawn(ioc.get_executor(), take_and_record(mutex, order, 1));
  // The handle is kept so that the middle of three waiters can be aborted; the order 1, 3 then
  // shows the queue closing over the gap.
  Task doomed = Task::spawn(ioc.get_executor(), take_and_record(mutex, order, 2));
  Task::spawn(ioc.get_executor(), take_and_record(mutex, order, 3));
  settle(ioc);
  doomed.abort();
  settle(ioc);
  EXPECT_EQ(doomed.outcome(), Task::Outcome::aborted);
  held->unlock();
  settle(ioc);
  EXPECT_EQ(order, (std::vector<int>{1, 3}));
  EXPECT_TRUE(mutex.try_lock());
}

TEST(AsyncMutex, WaiterAbortedJustAfterBeingHandedTheLockPassesItOn) {
  asio::io_context ioc;
  AsyncMutex mutex;
  std::vector<int> order;
  auto held = mutex.try_lock();
  ASSERT_TRUE(held);
  Task doomed = Task::spawn(ioc.get_executor(), take_and_record(mutex, order, 1));
  Task::spawn(ioc.get_executor(), take_and_record(mutex, order, 2));
  settle(ioc);
  held->unlock();  // hands the lock to task 1 ...
  doomed.abort();  // ... which is aborted before it runs again
  settle(ioc);
  EXPECT_TRUE(doomed.finished());
  // Only the last entry is checked, leaving open whether the aborted task recorded its id first.
  // What matters is that task 2 still gets the lock, which would otherwise stay held for good.
  EXPECT_EQ(order.back(), 2);
  EXPECT_TRUE(mutex.try_lock());
}

TEST(AsyncMutex, GuardMovesAndUnlocksOnce) {
  AsyncMutex mutex;
  auto first = mutex.try_lock();
  ASSERT_TRUE(first);
  AsyncMutex::Guard moved = std::move(*first);
  // The optional still holds a guard after the move, but one that owns nothing, so its destruction
  // must not release the lock that `moved` now has.
  EXPECT_FALSE(first->owns_lock());
  EXPECT_TRUE(moved.owns_lock());
  EXPECT_FALSE(mutex.try_lock());
  moved.unlock();
  // The second unlock must do nothing.
  moved.unlock();
  EXPECT_TRUE(mutex.try_lock());
}

TEST(AsyncMutex, NoOverlapAndNoDeadlockUnderContentionOnFourThreads) {
  asio::io_context ioc;
  AsyncMutex mutex;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  long counter = 0;  // guarded by the mutex alone
  constexpr int kTasks = 16;
  constexpr int kRounds = 500;
  std::vector<Task> tasks;
  for (int i = 0; i < kTasks; ++i) {
    tasks.push_back(
        Task::spawn(ioc.get_executor(), tarnwick_test::keep([&]() -> asio::awaitable<void> {
                      for (int round = 0; round < kRounds; ++round) {
                        auto guard = co_await mutex.lock();
                        // fetch_add returns the count before adding, so anything but 0 means
                        // another task is inside the locked section.
                        if (inside.fetch_add(1) != 0) overlapped = true;
                        // The read and the write are split by a suspension on purpose: if two
                        // tasks overlapped and both read 7, both would write 8 and one increment
                        // would be lost.
                        const long seen = counter;
                        co_await tarnwick_test::yield();  // hold the lock across a suspension
                        counter = seen + 1;
                        inside.fetch_sub(1);
                      }
                    })));
  }
  // All tasks are spawned before any thread runs the context, so the four threads contend from the
  // start.
  tarnwick_test::run_on_threads(ioc, 4);
  for (auto& t : tasks) EXPECT_EQ(t.outcome(), Task::Outcome::completed) << t.failure();
  EXPECT_FALSE(overlapped);
  // 16 tasks of 500 rounds make 8000; a smaller total means lost updates.
  EXPECT_EQ(counter, long{kTasks} * kRounds);
}

}  // namespace
