// The process's one application state: the running tunnel, its control connection, the
// configuration of the last start, the watchdog's restart count and the user's wish to have
// the tunnel up. Created empty at process start; commands and background tasks reach the same
// instance by reference.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "config/tunnel_config.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/stop_signal.hpp"
#include "tunnel/running_tunnel.hpp"

namespace tarnwick_core {

struct AppState {
  // An AsyncMutex guards each slot; no code path holds two of them at once.
  runtime::AsyncMutex config_agent_lock;
  std::optional<tunnel::AgentHandle> config_agent;

  // The lifecycle lock: held by a start until its record is stored, by a teardown throughout.
  runtime::AsyncMutex tunnel_lock;
  std::shared_ptr<tunnel::RunningTunnel> tunnel;
  // The status reads the slot without the lifecycle lock, which a start holds across server
  // lookups and a teardown across host commands: a start's store and a teardown's take also
  // hold this lock, for that one step only.
  mutable std::mutex tunnel_view_mutex;
  std::shared_ptr<tunnel::RunningTunnel> running_tunnel() const {
    std::lock_guard lock(tunnel_view_mutex);
    return tunnel;
  }

  runtime::AsyncMutex last_config_lock;
  std::optional<TunnelConfig> last_config;

  std::atomic<std::uint32_t> restarts{0};
  std::atomic<bool> tunnel_wanted{false};

  // Held by a start from its first step to its last and by a stop or teardown throughout,
  // taken before any lock above: the start's hand-over of the control connection and of
  // tunnel_wanted runs after the lifecycle lock is released, and a stop must not slip into
  // that window and leave a connection running or the tunnel wanted.
  runtime::AsyncMutex handover_lock;

  // A stop does not wait behind a start that still waits on the network (a name server that
  // never answers, the NAT probe) or for its packet device: it cancels the starts that began
  // before it, which give up before they change the host. Each start holds the signal that
  // was current when it began; a stop sets that one and puts a fresh one in its place.
  std::shared_ptr<runtime::StopSignal> start_cancel_signal() const {
    std::lock_guard lock(start_cancel_mutex);
    return start_cancel;
  }
  void cancel_starts() {
    std::shared_ptr<runtime::StopSignal> cancelled;
    {
      std::lock_guard lock(start_cancel_mutex);
      cancelled = std::exchange(start_cancel, std::make_shared<runtime::StopSignal>());
    }
    cancelled->set();
  }

 private:
  mutable std::mutex start_cancel_mutex;
  std::shared_ptr<runtime::StopSignal> start_cancel = std::make_shared<runtime::StopSignal>();
};

}  // namespace tarnwick_core
