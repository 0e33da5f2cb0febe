// The frames exchanged with the relay: the payload of one binary WebSocket message each. The
// first byte is the frame type; multi-byte integers are big-endian.
//
//   0x01 hello     client -> relay  relay id (32), grant expiry (u64), grant token (32): 73 bytes
//   0x02 accepted  relay -> client  nothing (further bytes are ignored)
//   0x03 data      both ways        relay id (32), then one WireGuard datagram (maybe empty)
//   0x04 rejected  relay -> client  a reason text (UTF-8)
//
// In a data frame this device sends the relay id is the destination's; in one it receives it
// is the sender's, as the relay wrote it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "dataplane/peer_state.hpp"

namespace tarnwick_core::relay {

using dataplane::RelayId;
using RelayToken = std::array<std::uint8_t, 32>;

inline constexpr std::uint8_t kHelloType = 0x01;
inline constexpr std::uint8_t kAcceptedType = 0x02;
inline constexpr std::uint8_t kDataType = 0x03;
inline constexpr std::uint8_t kRejectedType = 0x04;
inline constexpr std::size_t kHelloSize = 73;
inline constexpr std::size_t kDataHeaderSize = 33;
// No UDP datagram is larger than 65,535 bytes, so no valid frame is larger than this.
inline constexpr std::size_t kMaxFrameSize = kDataHeaderSize + 65'535;

struct RelayHello {
  RelayId relay_id{};
  std::uint64_t expires_at = 0;
  RelayToken token{};
};

struct RelayData {
  RelayId relay_id{};
  std::span<const std::uint8_t> datagram;
};

using RelayFrame = std::variant<RelayHello, RelayData>;

// The bytes of one frame: 73 for a hello, 33 plus the datagram for data.
std::vector<std::uint8_t> encode_relay_frame(const RelayFrame& frame);
// The same into `out` (cleared first), so a sender can reuse its buffer.
void encode_relay_frame(const RelayFrame& frame, std::string& out);

struct ReplyAccepted {};
struct ReplyRejected {
  std::string reason;  // invalid UTF-8 sequences replaced by U+FFFD
};
struct ReplyData {
  RelayId relay_id{};
  std::vector<std::uint8_t> datagram;
};
struct ReplyInvalid {};

using RelayReply = std::variant<ReplyAccepted, ReplyRejected, ReplyData, ReplyInvalid>;

// What one message from the relay says. Empty, unknown types and data shorter than its
// header are invalid.
RelayReply decode_relay_reply(std::span<const std::uint8_t> bytes);

}  // namespace tarnwick_core::relay
