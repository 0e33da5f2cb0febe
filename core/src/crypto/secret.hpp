// Zeroing and constant-time comparison for key material.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace tarnwick_core::crypto {

// Overwrites `bytes` with zeros in a way the compiler may not drop as a dead store.
void secure_zero(std::span<std::uint8_t> bytes);

// Compares two equally long byte strings in time that depends only on their length.
// Different lengths compare unequal at once (lengths are not secret).
bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

// A fixed-size byte array that wipes itself when it goes out of scope. Copies are allowed
// (each copy wipes itself too); use it for every key, chaining key and shared secret.
template <std::size_t N>
struct SecretBytes : std::array<std::uint8_t, N> {
  SecretBytes() : std::array<std::uint8_t, N>{} {}
  SecretBytes(const std::array<std::uint8_t, N>& a) : std::array<std::uint8_t, N>(a) {}
  SecretBytes(const SecretBytes&) = default;
  SecretBytes& operator=(const SecretBytes&) = default;
  ~SecretBytes() { wipe(); }
  void wipe() { secure_zero(std::span<std::uint8_t>(this->data(), N)); }
};

}  // namespace tarnwick_core::crypto
