// The queue of messages the data plane wants the control session to send, and its slot in the
// running tunnel: empty until the control connection has been started. Senders never wait: a
// full or closed queue refuses the message and hands it back with the reason.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

#include "control_msg/client_msg.hpp"
#include "runtime/async_rw_lock.hpp"
#include "runtime/queue.hpp"

namespace tarnwick_core::nat_probe {

inline constexpr std::size_t kControlOutboxCapacity = 64;

class ControlOutbox {
 public:
  explicit ControlOutbox(std::size_t capacity = kControlOutboxCapacity) : queue_(capacity) {}

  runtime::BoundedQueue<ClientMsg>& queue() { return queue_; }
  // Refuses further messages; the receiver drains what is queued.
  void close() {
    closed_.store(true, std::memory_order_release);
    queue_.close();
  }
  bool closed() const { return closed_.load(std::memory_order_acquire); }

 private:
  runtime::BoundedQueue<ClientMsg> queue_;
  std::atomic<bool> closed_{false};
};

struct ControlOutboxSlot {
  runtime::AsyncRwLock lock;
  std::shared_ptr<ControlOutbox> sender;  // under `lock`
};

struct TrySendOutcome {
  bool sent = false;
  std::optional<ClientMsg> refused;  // the message handed back when not sent
  std::string_view reason;           // "no available capacity" or "channel closed"
};

TrySendOutcome try_send_control(ControlOutbox& outbox, ClientMsg message);

}  // namespace tarnwick_core::nat_probe
