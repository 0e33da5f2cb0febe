#include "runtime/blocking_pool.hpp"
#include "runtime/blocking_roles.hpp"

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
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
// it. The task's wake-up lives in its own frame, and the job reaches it only through
// `Waiter`, which the frame unhooks when it goes. A task aborted while its work runs may be
// destroyed together with its io_context before the work ends; after that, nothing that
// belongs to that io_context may be touched, not even to destroy it.
template <class Post>
asio::awaitable<void> await_elsewhere(std::function<void()> work, Post post) {
  struct Waiter {
    std::mutex mutex;
    detail::Wakeup* done = nullptr;  // under `mutex`
  };
  detail::Wakeup done(co_await asio::this_coro::executor);
  auto waiter = std::make_shared<Waiter>();
  waiter->done = &done;
  struct Unhook {
    Waiter& waiter;
    ~Unhook() {
      std::lock_guard lock(waiter.mutex);
      waiter.done = nullptr;
    }
  } unhook{*waiter};
  post([waiter, work = std::move(work)] {
    work();
    std::lock_guard lock(waiter->mutex);
    if (waiter->done) waiter->done->fire();
  });
  if (!co_await done.wait()) detail::throw_cancelled();
}

// The threads of run_on_own_thread: one is started for each job while fewer than the bound
// run; a thread whose job has ended takes a waiting one before it goes.
class OwnThreads {
 public:
  void start(std::function<void()> job) {
    {
      std::lock_guard lock(mutex_);
      if (running_ == kMaxOwnThreads) {
        waiting_.push_back(std::move(job));
        return;
      }
      ++running_;
    }
    std::thread([this, job = std::move(job)]() mutable {
      for (;;) {
        job();
        job = nullptr;
        std::lock_guard lock(mutex_);
        if (waiting_.empty()) {
          --running_;
          return;
        }
        job = std::move(waiting_.front());
        waiting_.pop_front();
      }
    }).detach();
  }

 private:
  std::mutex mutex_;
  std::size_t running_ = 0;                    // under `mutex_`
  std::deque<std::function<void()>> waiting_;  // under `mutex_`
};

OwnThreads& own_threads() {
  // Never destroyed: a detached thread may still end its job while the process exits.
  static OwnThreads* threads = new OwnThreads;  // NOLINT: lives for the process
  return *threads;
}

}  // namespace

asio::awaitable<void> detail::run_on_own_thread_erased(std::function<void()> work) {
  return await_elsewhere(std::move(work),
                         [](std::function<void()> job) { own_threads().start(std::move(job)); });
}

BlockingPool::BlockingPool(std::size_t threads) : pool_(threads == 0 ? 1 : threads) {}

BlockingPool::~BlockingPool() {
  pool_.join();
}

asio::awaitable<void> BlockingPool::run_erased(std::function<void()> work) {
  std::uint64_t job = 0;
  {
    std::lock_guard lock(mutex_);
    job = next_job_++;
    jobs_in_flight_.insert(job);
  }
  auto counted = [this, job, work = std::move(work)] {
    work();
    std::lock_guard lock(mutex_);
    jobs_in_flight_.erase(job);
  };
  auto waiting = await_elsewhere(
      std::move(counted), [this](std::function<void()> run) { asio::post(pool_, std::move(run)); });
  co_await std::move(waiting);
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
