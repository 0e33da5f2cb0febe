// Random bytes from the operating system's source, for keys, nonces and ids.
#pragma once

#include <cstdint>
#include <span>

namespace tarnwick_core::crypto {

// Fills `out` from the OS random source. Aborts the process if the source fails: running on
// without randomness would silently produce guessable keys.
void random_bytes(std::span<std::uint8_t> out);

}  // namespace tarnwick_core::crypto
