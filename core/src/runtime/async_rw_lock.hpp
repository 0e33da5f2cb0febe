// An async read-write lock for coroutines. Many readers or one writer. Waiters are served in
// arrival order: a reader that arrives while a writer waits queues behind that writer, so a
// steady stream of readers cannot starve writers; readers queued together are let in
// together. A task aborted while it waits leaves the queue without ever holding the lock.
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

class AsyncRwLock {
 public:
  template <bool Exclusive>
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        unlock();
        lock_ = std::exchange(other.lock_, nullptr);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }

    bool owns_lock() const { return lock_ != nullptr; }
    void unlock() {
      if (lock_ != nullptr) std::exchange(lock_, nullptr)->release(Exclusive);
    }

   private:
    friend class AsyncRwLock;
    explicit Guard(AsyncRwLock* lock) : lock_(lock) {}
    AsyncRwLock* lock_ = nullptr;
  };
  using ReadGuard = Guard<false>;
  using WriteGuard = Guard<true>;

  AsyncRwLock() = default;
  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;
  ~AsyncRwLock();

  // Both throw operation_aborted when the task is cancelled while waiting.
  boost::asio::awaitable<ReadGuard> read();
  boost::asio::awaitable<WriteGuard> write();
  // Succeed only when the lock can be had at once without passing a queued waiter.
  std::optional<ReadGuard> try_read();
  std::optional<WriteGuard> try_write();

 private:
  static constexpr std::uint32_t kWriter = 1u << 31;
  static constexpr std::uint32_t kQueued = 1u << 30;  // waiters_ is not empty
  static constexpr std::uint32_t kReaders = kQueued - 1;

  // One atomic step on state_ when the lock can be had (or given back) without passing or
  // waking a waiter; false otherwise.
  bool try_acquire(bool exclusive);
  boost::asio::awaitable<void> acquire(bool exclusive);
  void release(bool exclusive);
  void grant_waiting();  // with state_mutex_ held

  // The readers holding the lock, kWriter, kQueued. While kQueued is set nobody takes the
  // lock without the mutex, so only the holders' releases change state_ beside it.
  std::atomic<std::uint32_t> state_{0};
  std::mutex state_mutex_;  // guards waiters_ and every setting or clearing of kQueued
  // A list, not a deque: an empty deque already holds half a kilobyte (see AsyncMutex).
  std::list<std::shared_ptr<detail::LockWaiter>> waiters_;
};

}  // namespace tarnwick_core::runtime
