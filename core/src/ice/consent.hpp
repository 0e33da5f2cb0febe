// Consent freshness (RFC 7675) on the nominated pair: a check every few seconds, and a path
// whose checks go unanswered for too long is given up (the agent reports Disconnected and
// looks again).
#pragma once

#include <chrono>
#include <cstdint>

#include "runtime/clock.hpp"

namespace tarnwick_core::ice {

// RFC 7675 asks for 5 s, randomised to 0.8 to 1.2 times that.
inline constexpr std::chrono::milliseconds kConsentInterval{5000};
// Shorter than RFC 7675's 30 s expiry: the path manager falls back to the relay only after
// the agent lets go of the path, and a dead path should not hold traffic for half a minute.
inline constexpr std::chrono::seconds kConsentTimeout{15};

class ConsentTimer {
 public:
  // A fresh path: consent is granted now.
  void granted(runtime::Instant now, std::uint32_t jitter_seed);
  bool check_due(runtime::Instant now) const { return now >= next_check_; }
  void check_sent(runtime::Instant now, std::uint32_t jitter_seed);
  bool expired(runtime::Instant now) const { return now - last_granted_ >= kConsentTimeout; }

 private:
  static runtime::Duration interval(std::uint32_t jitter_seed);

  runtime::Instant last_granted_{};
  runtime::Instant next_check_{};
};

}  // namespace tarnwick_core::ice
