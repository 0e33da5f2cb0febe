#include "wireguard/replay.hpp"

namespace tarnwick_core::wireguard {

bool ReplayWindow::check(std::uint64_t counter) const {
  if (counter >= kRejectAfterMessages) return false;
  if (counter >= next_) return true;
  if (next_ - 1 - counter >= kWindowSize) return false;
  return (bits_[(counter / 64) % kBlocks] >> (counter % 64) & 1) == 0;
}

bool ReplayWindow::accept(std::uint64_t counter) {
  if (!check(counter)) return false;
  if (counter >= next_) {
    // Blocks between the old head and the new one held counters that have now left the
    // window (or were never seen): clear them before reuse.
    const std::uint64_t new_block = counter / 64;
    if (next_ == 0 || new_block - (next_ - 1) / 64 >= kBlocks) {
      bits_.fill(0);
    } else {
      for (std::uint64_t b = (next_ - 1) / 64 + 1; b <= new_block; ++b) bits_[b % kBlocks] = 0;
    }
    next_ = counter + 1;
  }
  bits_[(counter / 64) % kBlocks] |= std::uint64_t{1} << (counter % 64);
  return true;
}

void ReplayWindow::reset() {
  bits_.fill(0);
  next_ = 0;
}

}  // namespace tarnwick_core::wireguard
