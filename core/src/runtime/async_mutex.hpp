// An async mutex for coroutines: waiting for it suspends the task, not the thread. Waiters
// are served first come, first served, and a release hands the lock straight to the next
// waiter, so no late arrival can barge ahead. A task aborted while it waits leaves the queue
// without ever holding the lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>

namespace tarnwick_core::runtime {

namespace detail {
struct LockWaiter;
}

class AsyncMutex {
 public:
  // Holds the lock until destroyed (or moved from).
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }

    bool owns_lock() const { return mutex_ != nullptr; }
    void unlock();

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* mutex) : mutex_(mutex) {}
    AsyncMutex* mutex_ = nullptr;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;
  ~AsyncMutex();

  // Waits for the lock. Throws operation_aborted when the task is cancelled while waiting.
  boost::asio::awaitable<Guard> lock();
  // Takes the lock only when it is free and nobody waits for it.
  std::optional<Guard> try_lock();

 private:
  void release();

  static constexpr std::uint32_t kLocked = 1;
  static constexpr std::uint32_t kQueued = 2;  // waiters_ is not empty

  // Taking and giving back a lock nobody waits for is one atomic operation on state_; the
  // mutex is for the queue, and only a lock with waiters needs it.
  void release_slow();

  std::atomic<std::uint32_t> state_{0};  // kLocked | kQueued; kQueued only while locked
  std::mutex state_mutex_;               // guards waiters_ and every setting of kQueued
  // A list, not a deque: an empty deque already holds half a kilobyte, and every peer of a
  // mesh carries a dozen locks that are almost never waited on.
  std::list<std::shared_ptr<detail::LockWaiter>> waiters_;
};

}  // namespace tarnwick_core::runtime
