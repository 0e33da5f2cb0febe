// What both probes share: where the probe goes, how long each attempt waits, and the clock
// and log they run on (injected so tests can step time and read the lines).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "runtime/clock.hpp"

namespace tarnwick_core::nat_probe {

// The coordination server's host and its probe port. Absent in relay-only mode.
struct ProbeTarget {
  std::string host;
  std::uint16_t port = 0;
};

// Three attempts; each waits this long for its reply.
inline constexpr std::array<runtime::Duration, 3> kAttemptWaits = {std::chrono::milliseconds(600),
                                                                   std::chrono::milliseconds(1800),
                                                                   std::chrono::milliseconds(3600)};

// How long the start-up probe keeps reading after its last attempt, to log late replies.
inline constexpr runtime::Duration kLateReplyDrain = std::chrono::milliseconds(250);

struct ProbeEnv {
  runtime::Clock* clock = &runtime::system_clock();
  std::function<void(std::string_view)> log;  // empty: the process log

  void line(std::string_view text) const;
};

}  // namespace tarnwick_core::nat_probe
