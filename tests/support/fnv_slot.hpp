// Endpoints that meet in one slot of a small fixed table: 256 slots keyed by FNV-1a over the
// IPv4 socket address as the system lays it out (family, port, address, zeros). A fixed hash
// whose collisions a peer picks with its port; tables of destinations must not depend on it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace tarnwick_test {

inline std::size_t fnv_slot(const std::array<std::uint8_t, 4>& address, std::uint16_t port) {
  const std::array<std::uint8_t, 16> bytes{2,
                                           0,
                                           static_cast<std::uint8_t>(port >> 8),
                                           static_cast<std::uint8_t>(port),
                                           address[0],
                                           address[1],
                                           address[2],
                                           address[3]};
  std::uint64_t hash = 1469598103934665603ull;
  for (const std::uint8_t byte : bytes) hash = (hash ^ byte) * 1099511628211ull;
  return static_cast<std::size_t>(hash % 256);
}

// The first port above 51820 at which `address` meets `other`:`other_port` in that table.
inline std::uint16_t port_in_slot_of(const std::array<std::uint8_t, 4>& address,
                                     const std::array<std::uint8_t, 4>& other,
                                     std::uint16_t other_port) {
  const std::size_t slot = fnv_slot(other, other_port);
  for (std::uint32_t port = 51821; port < 65536; ++port) {
    if (fnv_slot(address, static_cast<std::uint16_t>(port)) == slot)
      return static_cast<std::uint16_t>(port);
  }
  return 0;
}

}  // namespace tarnwick_test
