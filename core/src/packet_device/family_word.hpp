// The 4-byte protocol-family word that precedes each packet on a utun-style device, in
// network byte order. Pure helpers: the device layer uses them to decide whether a buffer is
// an IP packet at all and to turn framed transfer sizes into packet sizes.
#pragma once

#include <sys/types.h>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace tarnwick_core::packet_device {

inline constexpr std::size_t kFamilyWordSize = 4;
inline constexpr std::uint32_t kFamilyIpv4 = 2;
inline constexpr std::uint32_t kFamilyIpv6 = 30;

// The family word for a packet, from the version in the high nibble of its first byte:
// 4 gives kFamilyIpv4, 6 gives kFamilyIpv6. Nothing for an empty packet or another version.
std::optional<std::uint32_t> family_word_for(std::span<const std::uint8_t> packet);

std::array<std::uint8_t, kFamilyWordSize> encode_family_word(std::uint32_t family);
// Nothing when fewer than 4 bytes are given.
std::optional<std::uint32_t> decode_family_word(std::span<const std::uint8_t> frame);

// The packet bytes in a framed transfer of `transferred` bytes (word plus packet): the
// transfer less the word, and 0 when not even the whole word went through.
std::size_t packet_bytes_of_frame(ssize_t transferred);

}  // namespace tarnwick_core::packet_device
