/*
 * Spaces consent checks at jittered intervals and records the last grant; sending a check moves
 * the next one but does not extend consent.
 */
#include "ice/consent.hpp"

namespace tarnwick_core::ice {

runtime::Duration ConsentTimer::interval(std::uint32_t jitter_seed) {
  // 0.8 to 1.2 times the interval.
  const auto base = std::chrono::duration_cast<runtime::Duration>(kConsentInterval);
  // A seed of 500 gives 4000 + 1000 = 5000 ms.
  return base * 4 / 5 + base * 2 / 5 * (jitter_seed % 1001) / 1000;
}

void ConsentTimer::granted(runtime::Instant now, std::uint32_t jitter_seed) {
  last_granted_ = now;
  next_check_ = now + interval(jitter_seed);
}

void ConsentTimer::check_sent(runtime::Instant now, std::uint32_t jitter_seed) {
  next_check_ = now + interval(jitter_seed);
}

}  // namespace tarnwick_core::ice
