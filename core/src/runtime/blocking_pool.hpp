// Thread pools for work that blocks (keystore calls, process scans, host commands, password
// hashing, device creation), awaited from a task without blocking its thread; and a thread
// of its own for a blocking call that must not wait behind others (a ping).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

namespace tarnwick_core::runtime {

class BlockingPool {
 public:
  // What becomes of work whose caller gave up (was aborted, or ran out of its time) before
  // the work started: run anyway, or dropped unstarted.
  enum class Abandoned { kRun, kSkip };

  explicit BlockingPool(std::size_t threads, Abandoned abandoned = Abandoned::kRun);
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  // Waits for the work already handed over.
  ~BlockingPool();

  // Runs `work` on the pool and resumes the task with its result (or its exception) on the
  // task's own executor. When the task is aborted meanwhile, it resumes at once with
  // operation_aborted; work already started still runs to its end and its result is dropped.
  // With g++ 12, pass a named callable (std::move(work)): a temporary inside a co_await
  // expression may be destroyed twice.
  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F>> run(F work);

  // As `run`, but the task waits at most `limit`, queueing included, and then resumes with
  // nothing; the work, when it has started, runs to its end and its result is dropped.
  template <class F>
  boost::asio::awaitable<std::optional<std::invoke_result_t<F>>> run_within(
      std::chrono::milliseconds limit, F work);

  // Returns once every piece of work handed over before the call has ended, including work
  // whose caller was aborted and no longer waits for it. Work handed over later does not
  // hold it up.
  boost::asio::awaitable<void> drain();

 private:
  boost::asio::awaitable<bool> run_erased(std::function<void()> work,
                                          std::optional<std::chrono::milliseconds> limit);

  Abandoned abandoned_;
  std::mutex mutex_;
  std::uint64_t next_job_ = 0;              // under `mutex_`
  std::set<std::uint64_t> jobs_in_flight_;  // under `mutex_`
  boost::asio::thread_pool pool_;
};

namespace detail {

// Hands `work` to `start` (which runs a job elsewhere and resumes the task when it has run,
// answering false when the task stopped waiting first) and answers the work's result, or
// rethrows its exception, in the task; nothing when the task stopped waiting.
template <class F, class Start>
boost::asio::awaitable<std::optional<std::invoke_result_t<F>>> run_job(F work, Start start) {
  using R = std::invoke_result_t<F>;
  static_assert(!std::is_void_v<R>, "run_job answers a value");
  // Owned jointly with the job, which may outlive an aborted caller.
  struct Slot {
    explicit Slot(F&& w) : work(std::move(w)) {}
    F work;
    std::optional<R> value{};
    std::exception_ptr error;
  };
  auto slot = std::make_shared<Slot>(std::move(work));
  // Named, not a temporary of the co_await expression: g++ 12 destroys such temporaries
  // twice.
  std::function<void()> job = [slot] {
    try {
      slot->value.emplace(slot->work());
    } catch (...) {
      slot->error = std::current_exception();
    }
  };
  auto started = start(std::move(job));
  if (!co_await std::move(started)) co_return std::nullopt;
  // Taken, not shared: the job's thread may drop the last hold of the slot, and an exception
  // it still held would end there, under the caller's feet.
  if (slot->error) std::rethrow_exception(std::exchange(slot->error, nullptr));
  co_return std::move(slot->value);
}

// `work` as a callable with a value: void work answers true.
template <class F>
auto with_value(F work) {
  if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
    return [w = std::move(work)]() mutable {
      w();
      return true;
    };
  } else {
    return work;
  }
}

// Threads started for one kind of work, at most `max` at once; work beyond the bound, or
// work for which no thread could start (the thread limit), waits for the first thread that
// ends its own or for the next one that can start. Work whose caller has given up leaves the
// queue without running.
class ThreadBudget {
 public:
  explicit ThreadBudget(std::size_t max) : max_(max) {}
  void start(std::function<void()> job);

 private:
  const std::size_t max_;
  std::mutex mutex_;
  std::size_t running_ = 0;                    // under `mutex_`
  std::deque<std::function<void()>> waiting_;  // under `mutex_`
};

boost::asio::awaitable<bool> run_on_own_thread_erased(
    ThreadBudget& budget, std::function<void()> work,
    std::optional<std::chrono::milliseconds> limit);

}  // namespace detail

template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> BlockingPool::run(F work) {
  using R = std::invoke_result_t<F>;
  auto start = [this](std::function<void()> job) {
    return run_erased(std::move(job), std::nullopt);
  };
  auto running = detail::run_job(detail::with_value(std::move(work)), start);
  auto value = co_await std::move(running);
  if constexpr (!std::is_void_v<R>) co_return std::move(*value);
}

template <class F>
boost::asio::awaitable<std::optional<std::invoke_result_t<F>>> BlockingPool::run_within(
    std::chrono::milliseconds limit, F work) {
  auto start = [this, limit](std::function<void()> job) {
    return run_erased(std::move(job), limit);
  };
  return detail::run_job(std::move(work), start);
}

// Runs `work` on a thread of its own, started for it, for a blocking call that must not wait
// behind others of its kind (a ping, with its own time limit). Resumes the task as
// BlockingPool::run does. The threads are bounded per kind (`budget`), so that one kind
// piling up never delays another; work whose caller gave
// up before it started is dropped unstarted.
inline constexpr std::size_t kMaxOwnThreads = 64;
// The health checks' pings.
detail::ThreadBudget& health_probe_threads();
// Other one-off work.
detail::ThreadBudget& general_own_threads();

template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> run_on_own_thread(detail::ThreadBudget& budget,
                                                                  F work) {
  using R = std::invoke_result_t<F>;
  auto start = [&budget](std::function<void()> job) {
    return detail::run_on_own_thread_erased(budget, std::move(job), std::nullopt);
  };
  auto running = detail::run_job(detail::with_value(std::move(work)), start);
  auto value = co_await std::move(running);
  if constexpr (!std::is_void_v<R>) co_return std::move(*value);
}

template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> run_on_own_thread(F work) {
  return run_on_own_thread(general_own_threads(), std::move(work));
}

// As run_on_own_thread, but the task waits at most `limit`, queueing included, and then
// resumes with nothing. A blocking call cannot be stopped: when it has started, it runs to its
// end on its thread and its result is dropped; when it has not, it never starts.
template <class F>
boost::asio::awaitable<std::optional<std::invoke_result_t<F>>> run_on_own_thread_within(
    detail::ThreadBudget& budget, std::chrono::milliseconds limit, F work) {
  auto start = [&budget, limit](std::function<void()> job) {
    return detail::run_on_own_thread_erased(budget, std::move(job), limit);
  };
  return detail::run_job(std::move(work), start);
}

}  // namespace tarnwick_core::runtime
