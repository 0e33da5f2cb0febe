/*
 * Tells whether a run still carries packets, and why not: RunFailure keeps the first reason
 * recorded, and tunnel_failure asks it before it looks at the task slots, so a stated cause wins
 * over the general note that a task ended.
 */
#include "tunnel/running_tunnel.hpp"

namespace tarnwick_core::tunnel {

void AgentHandle::stop() const {
  agent.stop();
  if (control_outbox) control_outbox->close();
}

void RunFailure::set(std::string reason) {
  std::lock_guard lock(mutex_);
  if (!reason_) reason_ = std::move(reason);
}

std::optional<std::string> RunFailure::reason() const {
  std::lock_guard lock(mutex_);
  return reason_;
}

bool tunnel_tasks_alive(RunningTunnel& tunnel) {
  for (const std::size_t slot : {kTunReaderSlot, kUdpReceiverSlot, kWgTimersSlot}) {
    std::lock_guard lock(tunnel.tasks[slot].mutex);
    // An empty slot, as teardown leaves it, counts as dead just like a finished task.
    const auto& task = tunnel.tasks[slot].task;
    if (!task || !*task || task->finished()) return false;
  }
  return true;
}

std::optional<std::string> tunnel_failure(RunningTunnel& tunnel) {
  if (auto reason = tunnel.failure->reason()) return reason;
  if (!tunnel_tasks_alive(tunnel)) return std::string("a task of the tunnel has ended");
  return std::nullopt;
}

}  // namespace tarnwick_core::tunnel
