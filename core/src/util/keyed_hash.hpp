// A keyed hash for tables whose keys arrive from the network. With a fixed hash a stranger can
// pick keys that all land in one bucket and turn every lookup into a long scan; with a secret
// key drawn at random they cannot. SipHash-1-3: fast on short keys and made for this.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace tarnwick_core {

struct HashKey {
  std::uint64_t k0 = 0;
  std::uint64_t k1 = 0;
  friend bool operator==(const HashKey&, const HashKey&) = default;
};

// A fresh key from the operating system's random source.
HashKey random_hash_key();
// The key tables use when none is given: drawn once per process.
const HashKey& process_hash_key();

std::uint64_t keyed_hash(const HashKey& key, std::span<const std::uint8_t> bytes);

}  // namespace tarnwick_core
