/*
 * Checks a coroutine read-write lock: who may hold it together, in what order waiters get in, and
 * what happens when a waiting task is aborted. Most tests take the lock through its try calls on
 * the test's own thread, queue tasks behind it, then release it and compare the order in which the
 * tasks logged their entry. Nothing runs on the io_context between two calls of settle, so the
 * place of each settle decides which tasks are queued when the next step happens. The last test
 * drops this control and runs readers and writers on several threads.
 */
#include "runtime/async_rw_lock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "runtime/stop_signal.hpp"
#include "runtime/task.hpp"
#include "support/coro.hpp"

namespace {

namespace asio = boost::asio;
using tarnwick_core::runtime::AsyncRwLock;
using tarnwick_core::runtime::StopSignal;
using tarnwick_core::runtime::Task;
using tarnwick_test::settle;

// Takes the lock, records `name`, and holds the lock until `release` is set.
asio::awaitable<void> visit(AsyncRwLock& lock, bool exclusive, std::string name,
                            std::vector<std::string>& log, StopSignal& release) {
  // The guard is local to its branch, so it lives across the wait and goes when the coroutine ends
  // or is destroyed. The name is logged only once the lock is held, which makes the log the order
  // of entry.
  if (exclusive) {
    auto guard = co_await lock.write();
    log.push_back(name);
    co_await release.wait();
  } else {
    auto guard = co_await lock.read();
    log.push_back(name);
    co_await release.wait();
  }
}

TEST(AsyncRwLock, ReadersShareAndWriterExcludes) {
  AsyncRwLock lock;
  auto r1 = lock.try_read();
  auto r2 = lock.try_read();
  EXPECT_TRUE(r1 && r2);
  EXPECT_FALSE(lock.try_write());
  r1->unlock();
  r2->unlock();
  auto w = lock.try_write();
  ASSERT_TRUE(w);
  EXPECT_FALSE(lock.try_read());
  EXPECT_FALSE(lock.try_write());
  w->unlock();
  EXPECT_TRUE(lock.try_write());
}

TEST(AsyncRwLock, ReaderArrivingAfterAQueuedWriterWaitsBehindIt) {
  asio::io_context ioc;
  AsyncRwLock lock;
  std::vector<std::string> log;
  StopSignal hold;
  // Set in advance, so a visitor leaves right after logging and only the lock decides the order.
  hold.set();
  auto reading = lock.try_read();
  ASSERT_TRUE(reading);
  Task::spawn(ioc.get_executor(), visit(lock, true, "writer", log, hold));
  // The writer has to be in the queue before the next line tries to read; otherwise that read
  // would just share the lock with the first reader.
  settle(ioc);
  EXPECT_FALSE(lock.try_read()) << "a new reader must not pass the waiting writer";
  Task::spawn(ioc.get_executor(), visit(lock, false, "late reader", log, hold));
  settle(ioc);
  EXPECT_TRUE(log.empty());
  reading->unlock();
  settle(ioc);
  EXPECT_EQ(log, (std::vector<std::string>{"writer", "late reader"}));
  EXPECT_TRUE(lock.try_write());
}

TEST(AsyncRwLock, ReadersQueuedTogetherEnterTogether) {
  asio::io_context ioc;
  AsyncRwLock lock;
  std::vector<std::string> log;
  StopSignal hold;
  auto writing = lock.try_write();
  ASSERT_TRUE(writing);
  Task::spawn(ioc.get_executor(), visit(lock, false, "r1", log, hold));
  Task::spawn(ioc.get_executor(), visit(lock, false, "r2", log, hold));
  Task::spawn(ioc.get_executor(), visit(lock, true, "w", log, hold));
  Task::spawn(ioc.get_executor(), visit(lock, false, "r3", log, hold));
  settle(ioc);
  writing->unlock();
  settle(ioc);
  // r1 and r2 hold the lock at once; w waits for them, and r3 waits for w.
  EXPECT_EQ(log, (std::vector<std::string>{"r1", "r2"}));
  // The signal stays set: r1 and r2 leave, then w enters and leaves without a further step, and r3
  // follows.
  hold.set();
  settle(ioc);
  EXPECT_EQ(log, (std::vector<std::string>{"r1", "r2", "w", "r3"}));
  EXPECT_TRUE(lock.try_write());
}

TEST(AsyncRwLock, AbortedWriterAtTheHeadLetsTheReadersBehindItIn) {
  asio::io_context ioc;
  AsyncRwLock lock;
  std::vector<std::string> log;
  StopSignal hold;
  hold.set();
  auto reading = lock.try_read();
  ASSERT_TRUE(reading);
  Task writer = Task::spawn(ioc.get_executor(), visit(lock, true, "writer", log, hold));
  settle(ioc);
  Task::spawn(ioc.get_executor(), visit(lock, false, "reader", log, hold));
  settle(ioc);
  EXPECT_TRUE(log.empty());
  writer.abort();
  settle(ioc);
  EXPECT_EQ(writer.outcome(), Task::Outcome::aborted);
  // The reader got in while the first read guard is still held, so the abort alone must have
  // unblocked it.
  EXPECT_EQ(log, std::vector<std::string>{"reader"});
  reading->unlock();
  EXPECT_TRUE(lock.try_write());
}

TEST(AsyncRwLock, WriterAbortedJustAfterBeingHandedTheLockPassesItOn) {
  asio::io_context ioc;
  AsyncRwLock lock;
  std::vector<std::string> log;
  StopSignal hold;
  hold.set();
  auto reading = lock.try_read();
  ASSERT_TRUE(reading);
  Task writer = Task::spawn(ioc.get_executor(), visit(lock, true, "writer", log, hold));
  Task::spawn(ioc.get_executor(), visit(lock, false, "reader", log, hold));
  settle(ioc);
  // No settle between unlock and abort: the writer's coroutine has had no chance to resume with
  // the lock when the abort arrives. The checks below leave open whether it still logs its name,
  // but the reader must come last and the lock must end up free.
  reading->unlock();
  writer.abort();
  settle(ioc);
  EXPECT_TRUE(writer.finished());
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), "reader");
  EXPECT_TRUE(lock.try_write());
}

TEST(AsyncRwLock, ConsistentAndDeadlockFreeUnderContentionOnFourThreads) {
  asio::io_context ioc;
  AsyncRwLock lock;
  std::atomic<int> readers{0};
  std::atomic<int> writers{0};
  std::atomic<bool> broken{false};
  // Plain integers, touched only under the lock while the threads run.
  long a = 0;
  long b = 0;  // a == b whenever no writer holds the lock
  std::vector<Task> tasks;
  for (int i = 0; i < 12; ++i) {
    // True for i = 0, 3, 6 and 9, which gives four writers and eight readers. The lambda copies it
    // because the coroutine outlives this loop pass.
    const bool is_writer = i % 3 == 0;
    tasks.push_back(Task::spawn(ioc.get_executor(),
                                tarnwick_test::keep([&, is_writer]() -> asio::awaitable<void> {
                                  for (int round = 0; round < 300; ++round) {
                                    if (is_writer) {
                                      auto guard = co_await lock.write();
                                      // fetch_add returns the count before the addition, so
                                      // anything but 0 means another writer is inside.
                                      if (writers.fetch_add(1) != 0 || readers.load() != 0)
                                        broken = true;
                                      ++a;
                                      // Suspending here keeps a one ahead of b while other tasks
                                      // run, so a reader wrongly let in would see them differ.
                                      co_await tarnwick_test::yield();
                                      ++b;
                                      writers.fetch_sub(1);
                                    } else {
                                      auto guard = co_await lock.read();
                                      readers.fetch_add(1);
                                      if (writers.load() != 0) broken = true;
                                      if (a != b) broken = true;
                                      co_await tarnwick_test::yield();
                                      // Must come before the guard goes at the end of the block,
                                      // or the next writer could still count this reader.
                                      readers.fetch_sub(1);
                                    }
                                  }
                                })));
  }
  tarnwick_test::run_on_threads(ioc, 4);
  for (auto& t : tasks) EXPECT_EQ(t.outcome(), Task::Outcome::completed) << t.failure();
  EXPECT_FALSE(broken);
  EXPECT_EQ(a, 4 * 300);
  EXPECT_EQ(b, a);
}

}  // namespace
