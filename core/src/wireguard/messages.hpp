// The four WireGuard message layouts and their little-endian fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace tarnwick_core::wireguard {

inline constexpr std::uint32_t kTypeInitiation = 1;
inline constexpr std::uint32_t kTypeResponse = 2;
inline constexpr std::uint32_t kTypeCookieReply = 3;
inline constexpr std::uint32_t kTypeData = 4;

// Initiation: type, sender, ephemeral, encrypted static, encrypted timestamp, mac1, mac2.
inline constexpr std::size_t kInitiationSize = 148;
inline constexpr std::size_t kInitSender = 4, kInitEphemeral = 8, kInitStatic = 40,
                             kInitTimestamp = 88, kInitMac1 = 116, kInitMac2 = 132;
// Response: type, sender, receiver, ephemeral, encrypted nothing, mac1, mac2.
inline constexpr std::size_t kResponseSize = 92;
inline constexpr std::size_t kRespSender = 4, kRespReceiver = 8, kRespEphemeral = 12,
                             kRespEmpty = 44, kRespMac1 = 60, kRespMac2 = 76;
// Cookie reply: type, receiver, nonce, encrypted cookie.
inline constexpr std::size_t kCookieReplySize = 64;
inline constexpr std::size_t kCookieReceiver = 4, kCookieNonce = 8, kCookieEncrypted = 32;
// Transport data: type, receiver, counter, encrypted packet (with its tag).
inline constexpr std::size_t kDataHeaderSize = 16;
inline constexpr std::size_t kDataReceiver = 4, kDataCounter = 8;
inline constexpr std::size_t kDataMinSize = kDataHeaderSize + 16;

inline std::uint32_t load_le32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
         std::uint32_t(p[3]) << 24;
}
inline std::uint64_t load_le64(const std::uint8_t* p) {
  return std::uint64_t(load_le32(p)) | std::uint64_t(load_le32(p + 4)) << 32;
}
inline void store_le32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = std::uint8_t(v >> (8 * i));
}
inline void store_le64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = std::uint8_t(v >> (8 * i));
}

}  // namespace tarnwick_core::wireguard
