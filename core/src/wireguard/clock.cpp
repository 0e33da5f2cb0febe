/*
 * Supplies the real clocks behind the Clock interface as one stateless object, created on first
 * use and shared by all callers of system_clock().
 */
#include "wireguard/clock.hpp"

namespace tarnwick_core::wireguard {
namespace {

class SystemClock final : public Clock {
 public:
  Instant now() const override { return std::chrono::steady_clock::now(); }
  WallTime wall_now() const override { return std::chrono::system_clock::now(); }
};

}  // namespace

std::shared_ptr<const Clock> system_clock() {
  static const std::shared_ptr<const Clock> clock = std::make_shared<SystemClock>();
  return clock;
}

}  // namespace tarnwick_core::wireguard
