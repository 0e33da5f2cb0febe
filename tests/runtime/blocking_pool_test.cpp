#include "runtime/blocking_pool.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "runtime/task.hpp"
#include "support/coro.hpp"
#include "support/run_as_user.hpp"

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
  // The work sets it after the release at the end: it must outlive the pool, which waits
  // for the work when it goes.
  std::atomic<bool> work_done{false};
  asio::io_context ioc;
  BlockingPool pool(1);
  std::promise<void> release;
  auto released = release.get_future().share();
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

// The keyring's pool: a caller waits at most its limit, queueing included; work whose caller
// gave up before a thread took it is dropped unstarted, so what the caller was told (nothing
// happened) stays true.
TEST(BlockingPool, RunWithinGivesUpAtItsLimitAndDropsWorkNotStarted) {
  asio::io_context ioc;
  BlockingPool pool(1, BlockingPool::Abandoned::kSkip);
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> ran{0};
  std::optional<int> held, queued;
  bool held_answered = false;
  tarnwick_test::run_to_end(
      ioc, tarnwick_test::keep([&]() -> asio::awaitable<void> {
        auto holding = [released, &ran] {
          released.wait();
          return ++ran;
        };
        auto waiting = [&ran] { return ++ran + 100; };
        auto first = pool.run_within(std::chrono::milliseconds(150), std::move(holding));
        held = co_await std::move(first);
        held_answered = true;
        auto second = pool.run_within(std::chrono::milliseconds(150), std::move(waiting));
        queued = co_await std::move(second);
      }));
  EXPECT_TRUE(held_answered);
  EXPECT_EQ(held, std::nullopt);    // the work holds its thread past the limit
  EXPECT_EQ(queued, std::nullopt);  // never got a thread within its limit
  release.set_value();
  tarnwick_test::run_to_end(
      ioc, tarnwick_test::keep([&]() -> asio::awaitable<void> { co_await pool.drain(); }));
  EXPECT_EQ(ran, 1);  // the started one ran to its end; the queued one never ran

  // Within the limit, the answer is the work's.
  const auto quick = tarnwick_test::run_to_end(
      ioc, tarnwick_test::keep([&]() -> asio::awaitable<std::optional<int>> {
        auto work = [] { return 7; };
        co_return co_await pool.run_within(std::chrono::seconds(30), std::move(work));
      }));
  EXPECT_EQ(quick, 7);
}

// Threads of one kind of work piling up (health pings that never answer) never delay another
// kind, and work whose callers gave up leaves the queue without running.
TEST(OwnThreads, EachKindHasItsOwnBudgetAndAbandonedWorkNeverStarts) {
  namespace rt = tarnwick_core::runtime;
  asio::io_context ioc;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> started{0};
  constexpr int kHung = static_cast<int>(rt::kMaxOwnThreads) + 36;
  std::vector<Task> lookups;
  for (int i = 0; i < kHung; ++i) {
    lookups.push_back(
        Task::spawn(ioc.get_executor(), tarnwick_test::keep([&]() -> asio::awaitable<void> {
                      auto lookup = [released, &started] {
                        ++started;
                        released.wait();
                      };
                      co_await rt::run_on_own_thread(rt::health_probe_threads(), std::move(lookup));
                    })));
  }
  tarnwick_test::settle(ioc);
  for (int i = 0; i < 500 && started < static_cast<int>(rt::kMaxOwnThreads); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(started, static_cast<int>(rt::kMaxOwnThreads));

  // Other kinds start at once, every thread of the lookups' budget taken. (Their callers run
  // elsewhere: `ioc` is busy until the lookups end.)
  asio::io_context elsewhere;
  for (rt::detail::ThreadBudget* other : {&rt::general_own_threads()}) {
    const auto answer = tarnwick_test::run_to_end(
        elsewhere, tarnwick_test::keep([&]() -> asio::awaitable<int> {
          auto ping = [] { return 1; };
          co_return co_await rt::run_on_own_thread(*other, std::move(ping));
        }));
    EXPECT_EQ(answer, 1);
  }

  // The callers of the queued lookups give up (their limit ran out); the hung ones end.
  for (auto& task : lookups) task.abort();
  ioc.restart();
  ioc.run();
  release.set_value();
  // Every thread of the budget is free again: a new lookup runs, and none of the abandoned
  // ones ran before it.
  const auto after = tarnwick_test::run_to_end(
      elsewhere, tarnwick_test::keep([&]() -> asio::awaitable<int> {
        auto lookup = [] { return 2; };
        co_return co_await rt::run_on_own_thread(rt::health_probe_threads(), std::move(lookup));
      }));
  EXPECT_EQ(after, 2);
  EXPECT_EQ(started, static_cast<int>(rt::kMaxOwnThreads));
}

// A lookup with a limit of its own (a server's name on connect): its caller waits at most the
// limit, queueing for a thread included, while a lookup that has started holds only its own
// thread to its end; one whose caller gave up before a thread took it never starts.
TEST(OwnThreads, WithinALimitTheCallerGivesUpAndWorkNotStartedNeverStarts) {
  namespace rt = tarnwick_core::runtime;
  // One thread, so that the second job queues; it outlives the test's threads.
  static rt::detail::ThreadBudget budget(1);
  asio::io_context ioc;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> ran{0};
  std::optional<std::optional<int>> held, queued;
  tarnwick_test::run_to_end(ioc, tarnwick_test::keep([&]() -> asio::awaitable<void> {
                              auto holding = [released, &ran] {
                                released.wait();
                                return ++ran;
                              };
                              auto waiting = [&ran] { return ++ran + 100; };
                              auto first = rt::run_on_own_thread_within(
                                  budget, std::chrono::milliseconds(150), std::move(holding));
                              held = co_await std::move(first);
                              auto second = rt::run_on_own_thread_within(
                                  budget, std::chrono::milliseconds(150), std::move(waiting));
                              queued = co_await std::move(second);
                            }));
  ASSERT_TRUE(held && queued);
  EXPECT_EQ(*held, std::nullopt);    // the work holds its thread past the limit
  EXPECT_EQ(*queued, std::nullopt);  // never got the thread within its limit
  release.set_value();

  // Within the limit, the answer is the work's; the queued one was dropped unrun.
  const auto quick = tarnwick_test::run_to_end(
      ioc, tarnwick_test::keep([&]() -> asio::awaitable<std::optional<int>> {
        auto work = [&ran] { return ran.load() + 7; };
        co_return co_await rt::run_on_own_thread_within(budget, std::chrono::seconds(30),
                                                        std::move(work));
      }));
  EXPECT_EQ(quick, 8);
  EXPECT_EQ(ran, 1);
}

// Thread starts that fail (the user's thread limit reached) give their place in the budget
// back: once threads can start again, work with a limit runs, and so does work that queued
// without one meanwhile. Run as a user of its own, whose thread limit binds.
TEST(OwnThreads, AFailedThreadStartGivesItsPlaceBack) {
  namespace rt = tarnwick_core::runtime;
  constexpr std::uint32_t kThreadLimitedUser = 64981;
  const std::string text = tarnwick_test::run_as_user(kThreadLimitedUser, [] {
    ::alarm(120);  // a job waiting for good ends the child, and its empty answer the test
    rlimit limit{};
    if (::getrlimit(RLIMIT_NPROC, &limit) != 0) return std::string("no limit");
    rlimit one = limit;
    one.rlim_cur = 1;  // this process's own thread
    if (::setrlimit(RLIMIT_NPROC, &one) != 0) return std::string("no limit");
    std::string out;
    try {
      std::thread([] {}).join();
      out += "a thread started; ";
    } catch (const std::system_error&) {
      out += "no thread starts; ";
    }

    // Lives past the child's end: its threads are detached.
    auto* budget = new rt::detail::ThreadBudget(2);  // NOLINT
    asio::io_context queued_ioc;
    std::optional<int> queued;
    (void)Task::spawn(queued_ioc.get_executor(),
                      tarnwick_test::keep([&]() -> asio::awaitable<void> {
                        auto work = [] { return 7; };
                        queued = co_await rt::run_on_own_thread(*budget, std::move(work));
                      }));
    tarnwick_test::settle(queued_ioc);
    // More failed starts than the budget has places.
    asio::io_context ioc;
    int gave_up = 0;
    for (int i = 0; i < 4; ++i) {
      const auto ran = tarnwick_test::run_to_end(
          ioc, tarnwick_test::keep([&]() -> asio::awaitable<std::optional<int>> {
            auto work = [] { return 1; };
            co_return co_await rt::run_on_own_thread_within(*budget, std::chrono::milliseconds(20),
                                                            std::move(work));
          }));
      if (!ran) ++gave_up;
    }
    out += std::to_string(gave_up) + " gave up; ";

    if (::setrlimit(RLIMIT_NPROC, &limit) != 0) return out + "limit kept";
    const auto after = tarnwick_test::run_to_end(
        ioc, tarnwick_test::keep([&]() -> asio::awaitable<std::optional<int>> {
          auto work = [] { return 2; };
          co_return co_await rt::run_on_own_thread_within(*budget, std::chrono::seconds(30),
                                                          std::move(work));
        }));
    out += "then " + (after ? std::to_string(*after) : std::string("nothing"));
    queued_ioc.restart();
    queued_ioc.run();
    out += ", queued " + (queued ? std::to_string(*queued) : std::string("nothing"));
    return out;
  });
  EXPECT_EQ(text, "no thread starts; 4 gave up; then 2, queued 7");
}

// Work that queued while no thread could start is taken side by side once threads start
// again: the next start makes as many threads as the budget allows, so that a job with a
// limit behind the queue still gets its turn. Run as a user of its own, as above.
TEST(OwnThreads, WorkQueuedWhileThreadsCouldNotStartDrainsInParallel) {
  namespace rt = tarnwick_core::runtime;
  constexpr std::uint32_t kThreadLimitedUser = 64982;
  const std::string text = tarnwick_test::run_as_user(kThreadLimitedUser, [] {
    ::alarm(120);
    rlimit limit{};
    if (::getrlimit(RLIMIT_NPROC, &limit) != 0) return std::string("no limit");
    rlimit one = limit;
    one.rlim_cur = 1;
    if (::setrlimit(RLIMIT_NPROC, &one) != 0) return std::string("no limit");

    auto* budget = new rt::detail::ThreadBudget(8);  // NOLINT: its threads are detached
    std::atomic<int> running{0};
    std::atomic<int> most{0};
    std::atomic<int> done{0};
    asio::io_context queued_ioc;
    for (int i = 0; i < 120; ++i) {
      (void)Task::spawn(queued_ioc.get_executor(),
                        tarnwick_test::keep([&]() -> asio::awaitable<void> {
                          auto work = [&] {
                            const int now = running.fetch_add(1) + 1;
                            int seen = most.load();
                            while (now > seen && !most.compare_exchange_weak(seen, now)) {
                            }
                            std::this_thread::sleep_for(std::chrono::milliseconds(50));
                            running.fetch_sub(1);
                            done.fetch_add(1);
                          };
                          co_await rt::run_on_own_thread(*budget, std::move(work));
                        }));
    }
    tarnwick_test::settle(queued_ioc);
    std::string out = std::to_string(done.load()) + " ran while no thread starts; ";

    if (::setrlimit(RLIMIT_NPROC, &limit) != 0) return out + "limit kept";
    asio::io_context ioc;
    const auto after = tarnwick_test::run_to_end(
        ioc, tarnwick_test::keep([&]() -> asio::awaitable<std::optional<int>> {
          auto work = [] { return 2; };
          co_return co_await rt::run_on_own_thread_within(*budget, std::chrono::seconds(2),
                                                          std::move(work));
        }));
    out += "then " + (after ? std::to_string(*after) : std::string("nothing"));
    queued_ioc.restart();
    queued_ioc.run();
    out += ", " + std::to_string(done.load()) + " queued ran";
    out += most.load() > 1 ? ", side by side" : ", one at a time";
    return out;
  });
  EXPECT_EQ(text, "0 ran while no thread starts; then 2, 120 queued ran, side by side");
}

}  // namespace
