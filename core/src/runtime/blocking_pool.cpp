#include "runtime/blocking_pool.hpp"
#include "runtime/blocking_roles.hpp"

#include <algorithm>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/wakeup.hpp"

namespace tarnwick_core::runtime {

namespace asio = boost::asio;

namespace {

// Runs `work` through `post` (which runs what it is given on another thread) and waits for
// it, at most `limit` when there is one: true when the work has run, false when the time ran
// out first. The task's wake-up lives in its own frame, and the job reaches it only through
// `Waiter`, which the frame unhooks when it goes. A task aborted while its work runs may be
// destroyed together with its io_context before the work ends; after that, nothing that
// belongs to that io_context may be touched, not even to destroy it.
template <class Post>
asio::awaitable<bool> await_elsewhere(std::function<void()> work, Post post,
                                      BlockingPool::Abandoned abandoned,
                                      std::optional<std::chrono::milliseconds> limit) {
  struct Waiter {
    std::mutex mutex;
    detail::Wakeup* done = nullptr;  // under `mutex`
    bool finished = false;           // under `mutex`
    bool out_of_time = false;        // under `mutex`
  };
  const auto executor = co_await asio::this_coro::executor;
  detail::Wakeup done(executor);
  auto waiter = std::make_shared<Waiter>();
  const detail::LentWakeup lent(done, waiter->mutex, waiter->done);
  const bool skip = abandoned == BlockingPool::Abandoned::kSkip;
  post([waiter, skip, work = std::move(work)] {
    if (skip) {
      // Nobody waits for it any more: it leaves the queue without running.
      std::lock_guard lock(waiter->mutex);
      if (waiter->done == nullptr || waiter->out_of_time) return;
    }
    work();
    std::lock_guard lock(waiter->mutex);
    waiter->finished = true;
    if (waiter->done) waiter->done->fire();
  });
  std::optional<asio::steady_timer> timer;
  if (limit) {
    timer.emplace(executor, *limit);
    timer->async_wait([waiter](boost::system::error_code error) {
      if (error) return;
      std::lock_guard lock(waiter->mutex);
      if (waiter->finished || waiter->done == nullptr) return;
      waiter->out_of_time = true;
      waiter->done->fire();
    });
  }
  if (!co_await done.wait()) detail::throw_cancelled();
  std::lock_guard lock(waiter->mutex);
  co_return !waiter->out_of_time;
}

}  // namespace

void detail::ThreadBudget::start(std::function<void()> job) {
  // As many threads as the budget allows and the queue has work for: work that queued while no
  // thread could start is taken side by side once threads start again, not one job at a time.
  std::size_t wanted = 0;
  {
    std::lock_guard lock(mutex_);
    waiting_.push_back(std::move(job));
    wanted = std::min(max_ - running_, waiting_.size());
    running_ += wanted;
  }
  for (; wanted > 0; --wanted) {
    try {
      // Each thread takes work from the queue until none is left.
      std::thread([this] {
        for (;;) {
          std::function<void()> next;
          {
            std::lock_guard lock(mutex_);
            if (waiting_.empty()) {
              --running_;
              return;
            }
            next = std::move(waiting_.front());
            waiting_.pop_front();
          }
          next();
        }
      }).detach();
    } catch (const std::system_error&) {
      // No thread could start (the thread limit): the places not taken are given back, and the
      // work waits for a thread that runs or for the next start that can make one.
      std::lock_guard lock(mutex_);
      running_ -= wanted;
      return;
    }
  }
}

// Never destroyed: a detached thread may still end its job while the process exits.
detail::ThreadBudget& health_probe_threads() {
  static auto* budget = new detail::ThreadBudget(kMaxOwnThreads);  // NOLINT: lives for the process
  return *budget;
}
detail::ThreadBudget& general_own_threads() {
  static auto* budget = new detail::ThreadBudget(kMaxOwnThreads);  // NOLINT: lives for the process
  return *budget;
}

asio::awaitable<bool> detail::run_on_own_thread_erased(
    ThreadBudget& budget, std::function<void()> work,
    std::optional<std::chrono::milliseconds> limit) {
  // Lookups and pings are worth nothing to a caller that has gone.
  return await_elsewhere(
      std::move(work), [&budget](std::function<void()> job) { budget.start(std::move(job)); },
      BlockingPool::Abandoned::kSkip, limit);
}

BlockingPool::BlockingPool(std::size_t threads, Abandoned abandoned)
    : abandoned_(abandoned), pool_(threads == 0 ? 1 : threads) {}

BlockingPool::~BlockingPool() {
  pool_.join();
}

asio::awaitable<bool> BlockingPool::run_erased(std::function<void()> work,
                                               std::optional<std::chrono::milliseconds> limit) {
  std::uint64_t job = 0;
  {
    std::lock_guard lock(mutex_);
    job = next_job_++;
    jobs_in_flight_.insert(job);
  }
  // Counted out whether the work ran or was dropped unstarted.
  auto post = [this, job](std::function<void()> run) {
    asio::post(pool_, [this, job, run = std::move(run)] {
      run();
      std::lock_guard lock(mutex_);
      jobs_in_flight_.erase(job);
    });
  };
  auto waiting = await_elsewhere(std::move(work), post, abandoned_, limit);
  co_return co_await std::move(waiting);
}

asio::awaitable<void> BlockingPool::drain() {
  // Blocking work is slow by nature (commands, lookups): looking every few milliseconds
  // costs nothing next to it.
  constexpr auto kLook = std::chrono::milliseconds(5);
  std::uint64_t before = 0;
  {
    std::lock_guard lock(mutex_);
    before = next_job_;
  }
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (jobs_in_flight_.empty() || *jobs_in_flight_.begin() >= before) co_return;
    }
    timer.expires_after(kLook);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

BlockingRoles& process_blocking_roles() {
  static BlockingRoles* roles = new BlockingRoles;  // NOLINT: lives for the process
  return *roles;
}

}  // namespace tarnwick_core::runtime
