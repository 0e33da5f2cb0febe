/*
 * Pins down the four-byte word that goes in front of a packet, and the interface name used when
 * the real one cannot be read. The high nibble of a packet's first byte selects the family, the
 * family is written big-endian, and decoding reads it from the front of a frame. An unknown
 * version or too short a frame gives an empty optional.
 */
#include "packet_device/family_word.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "packet_device/packet_device.hpp"

namespace {

using namespace tarnwick_core::packet_device;

struct FamilyCase {
  std::vector<std::uint8_t> packet;
  std::optional<std::uint32_t> family;
};

TEST(FamilyWord, ChosenFromTheVersionNibble) {
  const FamilyCase cases[] = {
      {{}, std::nullopt},           // empty packet
      {{0x45, 0x00}, kFamilyIpv4},  // IPv4
      {{0x4f}, kFamilyIpv4},        // only the high nibble counts
      {{0x60, 0x00, 0x00, 0x00}, kFamilyIpv6},
      {{0x50, 0x00}, std::nullopt},  // version 5
      {{0x00}, std::nullopt},
      {{0xf6}, std::nullopt},  // 6 in the low nibble is not IPv6
  };
  for (const auto& c : cases) {
    // Both arms of the conditional become int, so a failure prints the byte as a number.
    EXPECT_EQ(family_word_for(c.packet), c.family)
        << "first byte " << (c.packet.empty() ? -1 : c.packet[0]);
  }
}

TEST(FamilyWord, EncodedInNetworkOrderAndBack) {
  EXPECT_EQ(encode_family_word(kFamilyIpv4), (std::array<std::uint8_t, 4>{0, 0, 0, 2}));
  EXPECT_EQ(encode_family_word(kFamilyIpv6), (std::array<std::uint8_t, 4>{0, 0, 0, 30}));
  const std::vector<std::uint8_t> frame = {0, 0, 0, 30, 0x60};
  EXPECT_EQ(decode_family_word(frame), kFamilyIpv6);
  EXPECT_EQ(decode_family_word(std::vector<std::uint8_t>{0, 0, 0}), std::nullopt);
}

TEST(FamilyWord, PacketBytesOfAFramedTransfer) {
  // The word's four bytes are taken off, so 1504 leaves 1500. A count of 4 or less, negative ones
  // included, has to give 0 instead of wrapping around in the unsigned result.
  const std::pair<ssize_t, std::size_t> cases[] = {
      {-1, 0}, {0, 0}, {3, 0}, {4, 0}, {5, 1}, {1504, 1500},
  };
  for (const auto& [transferred, bytes] : cases) {
    EXPECT_EQ(packet_bytes_of_frame(transferred), bytes) << "transferred " << transferred;
  }
}

TEST(InterfaceName, FallsBackToTarnwick0WithOneLogLine) {
  const auto good = interface_name_or_fallback(tarnwick_core::Result<std::string>("utun3"));
  EXPECT_EQ(good.name, "utun3");
  EXPECT_FALSE(good.log_line);
  const auto bad = interface_name_or_fallback(
      tarnwick_core::Result<std::string>(tarnwick_core::fail("Bad file descriptor")));
  EXPECT_EQ(bad.name, "tarnwick0");
  EXPECT_EQ(bad.log_line,
            "[tarnwick] failed to read TUN interface name, defaulting to 'tarnwick0': Bad file "
            "descriptor");
}

}  // namespace
