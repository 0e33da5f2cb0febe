// A one-shot stop signal: once set it stays set. Any thread may set it; any number of tasks
// may wait for it. Share it through a shared_ptr when its setter and waiters live apart.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace tarnwick_core::runtime {

namespace detail {
class Wakeup;
}

class StopSignal {
 public:
  StopSignal() = default;
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  void set();
  bool is_set() const { return set_.load(std::memory_order_acquire); }
  // Returns at once when already set. Throws operation_aborted when the task is cancelled
  // while waiting.
  boost::asio::awaitable<void> wait();

 private:
  std::mutex mutex_;
  std::atomic<bool> set_{false};
  std::vector<std::shared_ptr<detail::Wakeup>> waiters_;
};

}  // namespace tarnwick_core::runtime
