// Thread pools for work that blocks (keystore calls, process scans, host commands, password
// hashing, device creation), awaited from a task without blocking its thread; and a thread
// of its own for a blocking call that must not wait behind others (a name lookup).
#pragma once

#include <cstddef>
#include <cstdint>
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
  explicit BlockingPool(std::size_t threads);
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  // Waits for the work already handed over.
  ~BlockingPool();

  // Runs `work` on the pool and resumes the task with its result (or its exception) on the
  // task's own executor. When the task is aborted meanwhile, it resumes at once with
  // operation_aborted; the work still runs to its end and its result is dropped.
  // With g++ 12, pass a named callable (std::move(work)): a temporary inside a co_await
  // expression may be destroyed twice.
  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F>> run(F work);

  // Returns once every piece of work handed over before the call has ended, including work
  // whose caller was aborted and no longer waits for it. Work handed over later does not
  // hold it up.
  boost::asio::awaitable<void> drain();

 private:
  boost::asio::awaitable<void> run_erased(std::function<void()> work);

  std::mutex mutex_;
  std::uint64_t next_job_ = 0;              // under `mutex_`
  std::set<std::uint64_t> jobs_in_flight_;  // under `mutex_`
  boost::asio::thread_pool pool_;
};

namespace detail {

// Hands `work` to `start` (which runs a job elsewhere and resumes the task when it has run)
// and answers the work's result, or rethrows its exception, in the task.
template <class F, class Start>
boost::asio::awaitable<std::invoke_result_t<F>> run_job(F work, Start start) {
  using R = std::invoke_result_t<F>;
  // Owned jointly with the job, which may outlive an aborted caller.
  struct Slot {
    explicit Slot(F&& w) : work(std::move(w)) {}
    F work;
    std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> value{};
    std::exception_ptr error;
  };
  auto slot = std::make_shared<Slot>(std::move(work));
  // Named, not a temporary of the co_await expression: g++ 12 destroys such temporaries
  // twice.
  std::function<void()> job = [slot] {
    try {
      if constexpr (std::is_void_v<R>) {
        slot->work();
      } else {
        slot->value.emplace(slot->work());
      }
    } catch (...) {
      slot->error = std::current_exception();
    }
  };
  auto started = start(std::move(job));
  co_await std::move(started);
  if (slot->error) std::rethrow_exception(slot->error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*slot->value);
}

boost::asio::awaitable<void> run_on_own_thread_erased(std::function<void()> work);

}  // namespace detail

template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> BlockingPool::run(F work) {
  return detail::run_job(std::move(work),
                         [this](std::function<void()> job) { return run_erased(std::move(job)); });
}

// Runs `work` on a thread of its own, started for it, for a blocking call that must start at
// once however many others wait (name lookups, each with its own time limit). Resumes the
// task as BlockingPool::run does. The threads are bounded process-wide (kMaxOwnThreads); work
// beyond the bound waits for the first thread that ends its own.
inline constexpr std::size_t kMaxOwnThreads = 64;
template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> run_on_own_thread(F work) {
  return detail::run_job(std::move(work), &detail::run_on_own_thread_erased);
}

}  // namespace tarnwick_core::runtime
