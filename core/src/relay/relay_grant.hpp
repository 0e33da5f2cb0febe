// The relay server this device may use, as the coordination server last granted it: the
// relay client connects with it, the control channel replaces it on each grant.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace tarnwick_core {

struct RelayGrant {
  std::string url;
  std::array<std::uint8_t, 32> token{};
  std::uint64_t expires_at = 0;
};

}  // namespace tarnwick_core
