// Long work on a runtime thread (a peer list of ten thousand peers) gives the thread back now
// and then, so that the data plane and the control connection, which share the runtime's
// threads, wait for it a few milliseconds at most. The work calls maybe_yield() between its
// steps; once `budget` has passed since the last time, the call re-queues the caller behind
// every handler that is ready, and the work goes on when they have run.
//
// Measured on the steady clock: this is about the machine's time, not the tunnel's, so the
// injectable clock has no say in it.
#pragma once

#include <chrono>
#include <cstddef>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarnwick_core::runtime {

// What long work on a runtime thread may hold it for at a time.
inline constexpr std::chrono::microseconds kYieldBudget{1000};

class YieldBudget {
 public:
  using Clock = std::chrono::steady_clock;

  // A zero budget gives the thread back at every call.
  explicit YieldBudget(std::chrono::microseconds budget) : budget_(budget) {}

  // Whether maybe_yield() would give the thread back now; a loop of many cheap steps asks
  // this first and spares itself a coroutine per step.
  bool spent() const { return Clock::now() - since_ >= budget_; }

  boost::asio::awaitable<void> maybe_yield() {
    const auto now = Clock::now();
    if (now - since_ < budget_) co_return;
    ++yields_;
    // Named first: g++ 12 mishandles a co_await inside a co_await expression.
    const auto executor = co_await boost::asio::this_coro::executor;
    co_await boost::asio::post(executor, boost::asio::use_awaitable);
    since_ = Clock::now();
  }

  std::size_t yields() const { return yields_; }

 private:
  std::chrono::microseconds budget_;
  Clock::time_point since_ = Clock::now();
  std::size_t yields_ = 0;
};

}  // namespace tarnwick_core::runtime
