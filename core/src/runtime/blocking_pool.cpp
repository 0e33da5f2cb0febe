#include "runtime/blocking_pool.hpp"

#include <chrono>
#include <memory>
#include <mutex>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/wakeup.hpp"

namespace tarnwick_core::runtime {

namespace asio = boost::asio;

BlockingPool::BlockingPool(std::size_t threads) : pool_(threads == 0 ? 1 : threads) {}

BlockingPool::~BlockingPool() {
  pool_.join();
}

asio::awaitable<void> BlockingPool::run_erased(std::function<void()> work) {
  // The task's wake-up lives in its own frame, and the job reaches it only through `Waiter`,
  // which the frame unhooks when it goes. A task aborted while its work runs may be destroyed
  // together with its io_context before the work ends; after that, nothing that belongs to
  // that io_context may be touched, not even to destroy it.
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
  std::uint64_t job = 0;
  {
    std::lock_guard lock(mutex_);
    job = next_job_++;
    jobs_in_flight_.insert(job);
  }
  asio::post(pool_, [this, job, waiter, work = std::move(work)] {
    work();
    {
      std::lock_guard lock(mutex_);
      jobs_in_flight_.erase(job);
    }
    std::lock_guard lock(waiter->mutex);
    if (waiter->done) waiter->done->fire();
  });
  if (!co_await done.wait()) detail::throw_cancelled();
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

}  // namespace tarnwick_core::runtime
