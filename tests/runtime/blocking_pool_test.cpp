#include "runtime/blocking_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "runtime/task.hpp"
#include "support/coro.hpp"

namespace {

namespace asio = boost::asio;
using tarnwick_core::runtime::BlockingPool;
using tarnwick_core::runtime::Task;

TEST(BlockingPool, ReturnsTheResultOnTheCallersThread) {
  asio::io_context ioc;
  BlockingPool pool(2);
  const auto caller = std::this_thread::get_id();
  const auto result =
      tarnwick_test::run_to_end(ioc, tarnwick_test::keep([&]() -> asio::awaitable<std::string> {
                                  auto owned = std::make_unique<int>(41);  // move-only work is fine
                                  auto work = [p = std::move(owned)] {
                                    return std::make_pair(std::this_thread::get_id(), *p + 1);
                                  };
                                  const auto [worker, value] = co_await pool.run(std::move(work));
                                  EXPECT_NE(worker, caller);
                                  EXPECT_EQ(std::this_thread::get_id(), caller);
                                  co_return std::to_string(value);
                                }));
  EXPECT_EQ(result, "42");
}

TEST(BlockingPool, ExceptionOfTheWorkReachesTheCaller) {
  asio::io_context ioc;
  BlockingPool pool(1);
  std::string caught;
  tarnwick_test::run_to_end(ioc, tarnwick_test::keep([&]() -> asio::awaitable<void> {
                              try {
                                auto work = []() -> void {
                                  throw std::runtime_error("keyring locked");
                                };
                                co_await pool.run(std::move(work));
                              } catch (const std::exception& e) {
                                caught = e.what();
                              }
                            }));
  EXPECT_EQ(caught, "keyring locked");
}

// A task whose work on the pool runs until `released` is ready.
Task spawn_held_work(asio::io_context& ioc, BlockingPool& pool, std::shared_future<void> released,
                     std::atomic<bool>& work_done) {
  return Task::spawn(ioc.get_executor(),
                     tarnwick_test::keep([&pool, released, &work_done]() -> asio::awaitable<void> {
                       auto work = [released, &work_done] {
                         released.wait();
                         work_done = true;
                       };
                       co_await pool.run(std::move(work));
                     }));
}

TEST(BlockingPool, AbortedCallerEndsWhileTheWorkStillRuns) {
  asio::io_context ioc;
  BlockingPool pool(1);
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> work_done{false};
  Task task = spawn_held_work(ioc, pool, released, work_done);
  tarnwick_test::settle(ioc);
  task.abort();
  ioc.restart();
  ioc.run();  // returns once the aborted task has ended
  EXPECT_EQ(task.outcome(), Task::Outcome::aborted);
  EXPECT_FALSE(work_done);
  release.set_value();
}

// Teardown relies on this: a command whose caller was aborted still runs, and the clean-up
// must come after it.
TEST(BlockingPool, DrainWaitsForWorkWhoseCallerWasAborted) {
  asio::io_context ioc;
  BlockingPool pool(2);
  std::atomic<bool> work_done{false};
  Task task = Task::spawn(ioc.get_executor(), tarnwick_test::keep([&]() -> asio::awaitable<void> {
                            auto work = [&work_done] {
                              std::this_thread::sleep_for(std::chrono::milliseconds(200));
                              work_done = true;
                            };
                            co_await pool.run(std::move(work));
                          }));
  tarnwick_test::settle(ioc);
  task.abort();
  ioc.restart();
  ioc.run();
  ASSERT_EQ(task.outcome(), Task::Outcome::aborted);
  EXPECT_FALSE(work_done);
  tarnwick_test::run_to_end(ioc, tarnwick_test::keep([&]() -> asio::awaitable<void> {
                              co_await pool.drain();
                              EXPECT_TRUE(work_done);
                            }));
  EXPECT_TRUE(work_done);
}

// A task may go together with its io_context while its work still runs (a test's runtime, or
// the process's at exit): the end of the work then touches nothing of that io_context.
TEST(BlockingPool, WorkMayOutliveTheIoContextOfItsCaller) {
  BlockingPool pool(1);
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> work_done{false};
  {
    asio::io_context ioc;
    Task task = spawn_held_work(ioc, pool, released, work_done);
    tarnwick_test::settle(ioc);
  }
  release.set_value();
  asio::io_context later;
  tarnwick_test::run_to_end(
      later, tarnwick_test::keep([&]() -> asio::awaitable<void> { co_await pool.drain(); }));
  EXPECT_TRUE(work_done);
}

}  // namespace
