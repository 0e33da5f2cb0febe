/*
 * Maps IP versions to family words, converts the words to and from bytes, and sizes framed
 * transfers without keeping state.
 */
#include "packet_device/family_word.hpp"

namespace tarnwick_core::packet_device {

std::optional<std::uint32_t> family_word_for(std::span<const std::uint8_t> packet) {
  if (packet.empty()) return std::nullopt;
  switch (packet[0] >> 4) {
    case 4:
      return kFamilyIpv4;
    case 6:
      return kFamilyIpv6;
    default:
      return std::nullopt;
  }
}

std::array<std::uint8_t, kFamilyWordSize> encode_family_word(std::uint32_t family) {
  return {static_cast<std::uint8_t>(family >> 24), static_cast<std::uint8_t>(family >> 16),
          static_cast<std::uint8_t>(family >> 8), static_cast<std::uint8_t>(family)};
}

std::optional<std::uint32_t> decode_family_word(std::span<const std::uint8_t> frame) {
  if (frame.size() < kFamilyWordSize) return std::nullopt;
  // Each byte is widened before its shift, since a promoted signed int could overflow at 24 bits.
  return (std::uint32_t{frame[0]} << 24) | (std::uint32_t{frame[1]} << 16) |
         (std::uint32_t{frame[2]} << 8) | std::uint32_t{frame[3]};
}

std::size_t packet_bytes_of_frame(ssize_t transferred) {
  // Compared as signed, so a result of -1 gives 0 instead of a huge size; 1504 gives 1500.
  if (transferred < static_cast<ssize_t>(kFamilyWordSize)) return 0;
  return static_cast<std::size_t>(transferred) - kFamilyWordSize;
}

}  // namespace tarnwick_core::packet_device
