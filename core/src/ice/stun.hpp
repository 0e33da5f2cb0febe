// STUN messages (RFC 8489) as the ICE connectivity checks use them: Binding requests,
// success and error responses with the attributes of RFC 8445. Decoding checks every length
// before it reads; a message carrying an attribute that must be understood and is not is
// refused. Decoding does not verify MESSAGE-INTEGRITY: that needs the password, which the
// caller picks after reading USERNAME or the transaction id (verify_integrity).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "util/result.hpp"

namespace tarnwick_core::ice {

inline constexpr std::uint32_t kMagicCookie = 0x2112A442;
inline constexpr std::uint16_t kBindingMethod = 0x001;
inline constexpr std::size_t kStunHeaderSize = 20;
// Role conflict (RFC 8445 section 7.3.1.1).
inline constexpr std::uint16_t kRoleConflict = 487;

using TransactionId = std::array<std::uint8_t, 12>;

enum class StunClass : std::uint8_t { request = 0, indication = 1, success = 2, error = 3 };

// Attribute types this codec reads or writes.
namespace attr {
inline constexpr std::uint16_t kMappedAddress = 0x0001;
inline constexpr std::uint16_t kUsername = 0x0006;
inline constexpr std::uint16_t kMessageIntegrity = 0x0008;
inline constexpr std::uint16_t kErrorCode = 0x0009;
inline constexpr std::uint16_t kUnknownAttributes = 0x000A;
inline constexpr std::uint16_t kXorMappedAddress = 0x0020;
inline constexpr std::uint16_t kPriority = 0x0024;
inline constexpr std::uint16_t kUseCandidate = 0x0025;
inline constexpr std::uint16_t kFingerprint = 0x8028;
inline constexpr std::uint16_t kIceControlled = 0x8029;
inline constexpr std::uint16_t kIceControlling = 0x802A;
}  // namespace attr

struct StunError {
  std::uint16_t code = 0;  // 300 to 699
  std::string reason;
};

// One decoded message. Attributes after MESSAGE-INTEGRITY (other than FINGERPRINT) are not
// covered by it and are left out, as RFC 8489 asks.
struct StunMessage {
  StunClass message_class = StunClass::request;
  std::uint16_t method = 0;
  TransactionId transaction_id{};
  std::optional<std::string> username;
  std::optional<boost::asio::ip::udp::endpoint> xor_mapped_address;
  std::optional<std::uint32_t> priority;
  bool use_candidate = false;
  std::optional<std::uint64_t> ice_controlling;
  std::optional<std::uint64_t> ice_controlled;
  std::optional<StunError> error;
  // Where the MESSAGE-INTEGRITY attribute starts in the datagram, when there is one.
  std::optional<std::size_t> integrity_offset;
  bool has_fingerprint = false;
};

// Whether the datagram can be STUN at all: the two top bits clear, the magic cookie, a length
// that is a multiple of 4 and equals the size less 20. Cheap; reads only the header.
bool looks_like_stun(std::span<const std::uint8_t> datagram);

// Reads a whole message. A FINGERPRINT, when present, must be the last attribute and match.
Result<StunMessage> decode_stun(std::span<const std::uint8_t> datagram);

// Whether MESSAGE-INTEGRITY verifies under `password` (short-term credentials: the key is
// the password itself). Compared in constant time. False when the message has none.
bool verify_integrity(std::span<const std::uint8_t> datagram, const StunMessage& message,
                      std::string_view password);

// Builds one message: attributes in the order they are added, then MESSAGE-INTEGRITY (when a
// password is given) and FINGERPRINT.
class StunWriter {
 public:
  StunWriter(StunClass message_class, std::uint16_t method, const TransactionId& id);

  StunWriter& username(std::string_view name);
  StunWriter& priority(std::uint32_t value);
  StunWriter& use_candidate();
  StunWriter& ice_controlling(std::uint64_t tie_breaker);
  StunWriter& ice_controlled(std::uint64_t tie_breaker);
  StunWriter& xor_mapped_address(const boost::asio::ip::udp::endpoint& address);
  StunWriter& error_code(std::uint16_t code, std::string_view reason);

  // The finished datagram. `password`: add MESSAGE-INTEGRITY keyed with it.
  std::vector<std::uint8_t> finish(std::optional<std::string_view> password, bool fingerprint);

 private:
  void attribute(std::uint16_t type, std::span<const std::uint8_t> value);
  void set_length();

  std::vector<std::uint8_t> bytes_;
};

// A fresh random transaction id.
TransactionId new_transaction_id();

// CRC-32 (ISO-HDLC, as zlib computes it), for FINGERPRINT.
std::uint32_t crc32(std::span<const std::uint8_t> data);

}  // namespace tarnwick_core::ice
