// The engine's view of time: a monotonic clock for every timer and the wall clock for the
// handshake timestamp. Injected so that tests can move time by hand.
#pragma once

#include <chrono>
#include <memory>

namespace tarnwick_core::wireguard {

using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;
using WallTime = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Instant now() const = 0;
  virtual WallTime wall_now() const = 0;
};

// The process's steady and system clocks.
std::shared_ptr<const Clock> system_clock();

}  // namespace tarnwick_core::wireguard
