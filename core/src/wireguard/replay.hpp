// The sliding window of received transport counters: each counter is accepted once, and
// counters too far behind the highest one seen are refused.
#pragma once

#include <array>
#include <cstdint>

namespace tarnwick_core::wireguard {

class ReplayWindow {
 public:
  // Counters this far behind the highest accepted one are still judged by the bitmap.
  static constexpr std::uint64_t kWindowSize = 2048 - 64;
  // A sender must never use a counter at or beyond this (the protocol's reject limit).
  static constexpr std::uint64_t kRejectAfterMessages = ~std::uint64_t{0} - (1u << 13);

  // Whether `counter` would be accepted; does not record it. Check before decrypting,
  // record only after the message has authenticated.
  bool check(std::uint64_t counter) const;
  // Records `counter`; false (and nothing recorded) when check() would refuse it.
  bool accept(std::uint64_t counter);

  // One past the highest accepted counter: the counter the sender is expected to use next.
  std::uint64_t next_expected() const { return next_; }
  void reset();

 private:
  static constexpr std::size_t kBlocks = 2048 / 64;
  std::array<std::uint64_t, kBlocks> bits_{};
  std::uint64_t next_ = 0;
};

}  // namespace tarnwick_core::wireguard
