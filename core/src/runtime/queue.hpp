// A bounded multi-producer queue between tasks. A full queue refuses an item at once instead
// of making the producer wait; consumers wait for items. A consumer aborted while it waits
// takes nothing with it: the items stay queued for the next consumer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "runtime/wakeup.hpp"

namespace tarnwick_core::runtime {

template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // False when the queue is full or closed. Safe from any thread.
  bool try_push(T item) {
    std::lock_guard lock(mutex_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(item));
    waiters_.notify_one();
    return true;
  }

  // The next item, or nothing once the queue is closed and drained. Throws
  // operation_aborted when the task is cancelled while waiting.
  boost::asio::awaitable<std::optional<T>> pop() {
    const auto executor = co_await boost::asio::this_coro::executor;
    for (;;) {
      std::shared_ptr<detail::Wakeup> waiter;
      {
        std::lock_guard lock(mutex_);
        if (auto item = take()) co_return item;
        if (closed_) co_return std::nullopt;
        waiter = waiters_.add(executor);
      }
      if (!co_await waiter->wait()) {
        std::lock_guard lock(mutex_);
        waiters_.leave(waiter);
        detail::throw_cancelled();
      }
    }
  }

  enum class Ready : std::uint8_t { item, closed, cancelled };

  // Waits until an item is there (`item`, nothing taken) or the queue is closed and drained
  // (`closed`). For a task that waits for this and for something else at once: a wait
  // cancelled because the other side came first answers `cancelled` instead of throwing, as
  // an exception per wake-up would cost more than the wait itself.
  boost::asio::awaitable<Ready> wait_ready() {
    const auto executor = co_await boost::asio::this_coro::executor;
    for (;;) {
      std::shared_ptr<detail::Wakeup> waiter;
      {
        std::lock_guard lock(mutex_);
        if (!items_.empty()) co_return Ready::item;
        if (closed_) co_return Ready::closed;
        waiter = waiters_.add(executor);
      }
      if (!co_await waiter->wait()) {
        std::lock_guard lock(mutex_);
        waiters_.leave(waiter);
        co_return Ready::cancelled;
      }
    }
  }

  // Takes an item without waiting, if one is there.
  std::optional<T> try_pop() {
    std::lock_guard lock(mutex_);
    return take();
  }

  // Refuses further items; consumers see the end once the queue is drained.
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    waiters_.notify_all();
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }
  // Whether try_push would refuse an item for want of room now.
  bool full() const {
    std::lock_guard lock(mutex_);
    return items_.size() >= capacity_;
  }

 private:
  std::optional<T> take() {
    if (items_.empty()) return std::nullopt;
    std::optional<T> item(std::move(items_.front()));
    items_.pop_front();
    return item;
  }

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::deque<T> items_;
  bool closed_ = false;
  detail::WaitList waiters_;
};

}  // namespace tarnwick_core::runtime
