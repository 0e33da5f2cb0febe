// A WireGuard engine clock moved by hand, for sessions whose timers a test drives.
#pragma once

#include <chrono>

#include "wireguard/clock.hpp"

namespace tarnwick_test {

class ManualWgClock final : public tarnwick_core::wireguard::Clock {
 public:
  using Instant = tarnwick_core::wireguard::Instant;
  using WallTime = tarnwick_core::wireguard::WallTime;

  Instant now() const override { return t_; }
  WallTime wall_now() const override { return w_; }
  void advance(tarnwick_core::wireguard::Duration d) {
    t_ += d;
    w_ += std::chrono::duration_cast<WallTime::duration>(d);
  }

 private:
  Instant t_ = Instant{} + std::chrono::hours(1000);
  WallTime w_ = WallTime{} + std::chrono::hours(480000);
};

}  // namespace tarnwick_test
