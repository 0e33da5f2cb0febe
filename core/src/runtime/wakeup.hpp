// A one-shot wake-up between threads: one coroutine waits, any thread fires. The building
// block of the locks, the stop signal and the manual clock; their waiters park on one each.
#pragma once

#include <atomic>
#include <list>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>

namespace tarnwick_core::runtime::detail {

class Wakeup {
 public:
  explicit Wakeup(const boost::asio::any_io_executor& executor) : channel_(executor, 1) {}

  // Safe from any thread; a fire before the wait starts is kept, also across a wait that was
  // cancelled in between.
  void fire() {
    fired_.store(true, std::memory_order_release);
    channel_.try_send(boost::system::error_code{});
  }

  // True when fired, false when the waiting task was cancelled first. Never throws.
  boost::asio::awaitable<bool> wait();

 private:
  // The flag is the truth; the channel only parks the waiter. A receive cancelled by its
  // cancellation slot leaves the channel refusing try_send until the next receive starts, so
  // a fire in that gap would otherwise be lost.
  std::atomic<bool> fired_{false};
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> channel_;
};

// A wake-up that lives in a waiting task's frame, lent to other threads through `slot`, which
// they read and fire only under `mutex`. Lent on construction; taken back under the mutex when
// the frame ends, on every way out, so that no thread reaches for it once it is gone.
class LentWakeup {
 public:
  LentWakeup(Wakeup& wakeup, std::mutex& mutex, Wakeup*& slot) : mutex_(mutex), slot_(slot) {
    std::lock_guard lock(mutex_);
    slot_ = &wakeup;
  }
  ~LentWakeup() {
    std::lock_guard lock(mutex_);
    slot_ = nullptr;
  }
  LentWakeup(const LentWakeup&) = delete;
  LentWakeup& operator=(const LentWakeup&) = delete;

 private:
  std::mutex& mutex_;
  Wakeup*& slot_;
};

// Tasks parked until something changes, for structures that keep their own state under
// their own mutex: every call below is made with that mutex held.
class WaitList {
 public:
  std::shared_ptr<Wakeup> add(const boost::asio::any_io_executor& executor);
  void notify_one();
  void notify_all();
  // For a waiter that was cancelled: forgets it, and when it had been woken already passes
  // the wake-up on so that no other waiter misses it.
  void leave(const std::shared_ptr<Wakeup>& waiter);

 private:
  std::list<std::shared_ptr<Wakeup>> waiters_;  // empty: no allocation
};

// Thrown inside a task whose wait was cancelled, the same error Asio's own operations raise.
[[noreturn]] void throw_cancelled();

}  // namespace tarnwick_core::runtime::detail
