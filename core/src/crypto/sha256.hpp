// SHA-256 over OpenSSL (relay ids and other digests of the data plane).
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace tarnwick_core::crypto {

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> data);

}  // namespace tarnwick_core::crypto
