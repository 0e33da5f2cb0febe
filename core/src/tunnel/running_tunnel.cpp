#include "tunnel/running_tunnel.hpp"

namespace tarnwick_core::tunnel {

void AgentHandle::stop() const {
  agent.stop();
  if (control_outbox) control_outbox->close();
}

bool tunnel_tasks_alive(RunningTunnel& tunnel) {
  for (const std::size_t slot : {kTunReaderSlot, kUdpReceiverSlot, kWgTimersSlot}) {
    std::lock_guard lock(tunnel.tasks[slot].mutex);
    const auto& task = tunnel.tasks[slot].task;
    if (!task || !*task || task->finished()) return false;
  }
  return true;
}

}  // namespace tarnwick_core::tunnel
