// A one-shot wake-up between threads: one coroutine waits, any thread fires. The building
// block of the locks, the stop signal and the manual clock; their waiters park on one each.
#pragma once

#include <atomic>
#include <list>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution_context.hpp>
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

  boost::asio::execution_context& context() {
    return boost::asio::query(channel_.get_executor(), boost::asio::execution::context);
  }

 private:
  // The flag is the truth; the channel only parks the waiter. A receive cancelled by its
  // cancellation slot leaves the channel refusing try_send until the next receive starts, so
  // a fire in that gap would otherwise be lost.
  std::atomic<bool> fired_{false};
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> channel_;
};

class LentWakeup;

// The wake-ups lent out by tasks of one execution context. Destroying the context shuts its
// services down newest first: the channel service takes the waiting receive out of each
// channel but leaves the channel marked as waited on, and a fire into it then completes an
// operation that is gone. This service is made only by a lending, after the lent wake-up's
// channel made the channel service, so its shutdown comes first and takes every lent wake-up
// back: a late fire from another thread finds nothing to complete.
class LentWakeups : public boost::asio::execution_context::service {
 public:
  using key_type = LentWakeups;
  static boost::asio::execution_context::id id;

  explicit LentWakeups(boost::asio::execution_context& context);
  ~LentWakeups() override;
  LentWakeups(const LentWakeups&) = delete;
  LentWakeups& operator=(const LentWakeups&) = delete;

  void add(LentWakeup& lent);
  void remove(LentWakeup& lent);

 private:
  void shutdown() override;

  std::mutex mutex_;
  LentWakeup* first_ = nullptr;  // under `mutex_`
};

// A wake-up that lives in a waiting task's frame, lent to other threads through `slot`, which
// they read and fire only under `mutex`. Lent on construction; taken back under the mutex when
// the frame ends, on every way out, or when the task's execution context shuts down, whichever
// comes first, so that no thread reaches for it once it is gone or can no longer be woken.
class LentWakeup {
 public:
  LentWakeup(Wakeup& wakeup, std::mutex& mutex, Wakeup*& slot);
  ~LentWakeup();
  LentWakeup(const LentWakeup&) = delete;
  LentWakeup& operator=(const LentWakeup&) = delete;

 private:
  friend class LentWakeups;
  void take_back();

  std::mutex& mutex_;
  Wakeup*& slot_;
  // Touched only by the context's own threads, and by its shutdown once none runs it.
  LentWakeups* owner_ = nullptr;  // null once the service has gone
  LentWakeup* prev_ = nullptr;    // the owner's list, under its mutex
  LentWakeup* next_ = nullptr;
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
