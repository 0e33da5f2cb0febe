/*
 * Converts between STUN datagrams and StunMessage values. Decoding walks the attributes once,
 * after the header's length has been matched to the datagram's size, and notes only where
 * MESSAGE-INTEGRITY starts; verify_integrity later needs the same bytes, that message and a
 * password. Writing appends to a single buffer whose header is laid down first, because the
 * address attribute is XORed with it. Finishing adds the integrity attribute, then the
 * fingerprint, and gives the buffer away, so a writer yields one datagram.
 */
#include "ice/stun.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstring>

#include "crypto/random.hpp"

namespace tarnwick_core::ice {

namespace ip = boost::asio::ip;

namespace {

// Mixed into the CRC both in finish and in decode_stun; changed on one side alone, no fingerprint
// would match.
constexpr std::uint32_t kFingerprintXor = 0x5354554E;
// The size of a SHA-1 digest. HMAC writes this many bytes into the array of hmac_sha1, so it
// cannot be made smaller.
constexpr std::size_t kIntegritySize = 20;
constexpr std::size_t kMaxUsername = 513;  // bytes, RFC 8489 section 14.3
// In bytes: a longer reason is refused when decoding and cut when writing.
constexpr std::size_t kMaxReason = 763;

// Network byte order: 0x21 0x12 reads as 0x2112. None of the load helpers checks bounds, so the
// caller must have done so.
std::uint16_t load16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
std::uint32_t load32(const std::uint8_t* p) {
  // Each byte is widened before its shift; as a plain int, a first byte of 0x80 or more would be
  // shifted into the sign bit.
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         p[3];
}
std::uint64_t load64(const std::uint8_t* p) {
  return (std::uint64_t{load32(p)} << 32) | load32(p + 4);
}
void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v >> 16));
  put16(out, static_cast<std::uint16_t>(v));
}
void store16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

// The class bits are spread between the method bits (RFC 8489 section 5).
std::uint16_t message_type(StunClass c, std::uint16_t method) {
  // The low class bit lands on bit 4 and the high one on bit 8: a success (2) for method 1 gives
  // 0x0101, an error (3) gives 0x0111.
  const auto cls = static_cast<std::uint16_t>(c);
  return static_cast<std::uint16_t>((method & 0x000F) | ((method & 0x0070) << 1) |
                                    ((method & 0x0F80) << 2) | ((cls & 0x1) << 4) |
                                    ((cls & 0x2) << 7));
}

std::array<std::uint8_t, kIntegritySize> hmac_sha1(std::string_view key,
                                                   std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, kIntegritySize> out{};
  unsigned int length = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(),
       &length);
  return out;
}

// X-Port and X-Address of XOR-MAPPED-ADDRESS.
Result<ip::udp::endpoint> read_xor_address(std::span<const std::uint8_t> value,
                                           const std::uint8_t* header) {
  // The family and the port are read before the exact length is known, so these four bytes must be
  // there first.
  if (value.size() < 4) return fail("XOR-MAPPED-ADDRESS is too short");
  const std::uint8_t family = value[1];
  // The port is XORed with the upper half of the cookie, 0x2112: port 3478 (0x0D96) travels as
  // 0x2C84.
  const auto port = static_cast<std::uint16_t>(load16(&value[2]) ^ (kMagicCookie >> 16));
  if (family == 0x01) {
    if (value.size() != 8) return fail("XOR-MAPPED-ADDRESS has the wrong length for IPv4");
    // The key is the cookie as it stands in the header from byte 4, so both sides are in network
    // order and nothing is swapped.
    ip::address_v4::bytes_type b{};
    for (std::size_t i = 0; i < 4; ++i) b[i] = value[4 + i] ^ header[4 + i];
    return ip::udp::endpoint(ip::address_v4(b), port);
  }
  if (family == 0x02) {
    if (value.size() != 20) return fail("XOR-MAPPED-ADDRESS has the wrong length for IPv6");
    ip::address_v6::bytes_type b{};
    // Magic cookie and transaction id, which follow each other in the header.
    for (std::size_t i = 0; i < 16; ++i) b[i] = value[4 + i] ^ header[4 + i];
    return ip::udp::endpoint(ip::address_v6(b), port);
  }
  return fail("XOR-MAPPED-ADDRESS has an unknown address family {}", family);
}

}  // namespace

bool looks_like_stun(std::span<const std::uint8_t> d) {
  if (d.size() < kStunHeaderSize) return false;
  if ((d[0] & 0xC0) != 0) return false;
  const std::size_t length = load16(&d[2]);
  // The size test above keeps this subtraction from wrapping below zero.
  if (length % 4 != 0 || length != d.size() - kStunHeaderSize) return false;
  return load32(&d[4]) == kMagicCookie;
}

Result<StunMessage> decode_stun(std::span<const std::uint8_t> d) {
  if (!looks_like_stun(d)) return fail("not a STUN message");
  StunMessage m;
  const std::uint16_t type = load16(&d[0]);
  // The reverse of message_type: 0x0101 gives method 1 and, on the next line, class 2 (success).
  m.method =
      static_cast<std::uint16_t>((type & 0x000F) | ((type & 0x00E0) >> 1) | ((type & 0x3E00) >> 2));
  m.message_class = static_cast<StunClass>(((type >> 4) & 0x1) | ((type >> 7) & 0x2));
  std::copy_n(d.begin() + 8, 12, m.transaction_id.begin());

  bool after_integrity = false;
  std::size_t at = kStunHeaderSize;
  // The offset starts at 20 and moves in steps of 4, so it stays aligned.
  while (at < d.size()) {
    if (d.size() - at < 4) return fail("truncated STUN attribute header");
    const std::uint16_t attr_type = load16(&d[at]);
    const std::size_t length = load16(&d[at + 2]);
    // Rounded up to a multiple of 4: a value of 5 bytes takes up 8.
    const std::size_t padded = (length + 3) & ~std::size_t{3};
    // Written as subtractions, which cannot wrap because at least 4 bytes are known to remain. The
    // padding must be present too, not just the value.
    if (d.size() - at - 4 < padded)
      return fail("STUN attribute 0x{:04x} runs past the end", attr_type);
    const std::span<const std::uint8_t> value = d.subspan(at + 4, length);
    // Tested before the type is looked at, so a second FINGERPRINT is refused as well.
    if (m.has_fingerprint) return fail("STUN attribute after FINGERPRINT");
    if (attr_type == attr::kFingerprint) {
      if (length != 4) return fail("FINGERPRINT has the wrong length");
      // The CRC covers the message up to the attribute, with the length as it stands (the
      // fingerprint is the last attribute, so it already includes it).
      const std::uint32_t expected = crc32(d.first(at)) ^ kFingerprintXor;
      if (load32(value.data()) != expected) return fail("FINGERPRINT does not match");
      m.has_fingerprint = true;
    } else if (after_integrity) {
      // Not covered by MESSAGE-INTEGRITY: ignored.
    } else {
      switch (attr_type) {
        case attr::kUsername:
          if (length > kMaxUsername) return fail("USERNAME is too long");
          m.username.emplace(reinterpret_cast<const char*>(value.data()), value.size());
          break;
        case attr::kMessageIntegrity:
          if (length != kIntegritySize) return fail("MESSAGE-INTEGRITY has the wrong length");
          m.integrity_offset = at;
          // From here on even an unknown type below 0x8000 is skipped instead of failing the
          // message; just FINGERPRINT is still read.
          after_integrity = true;
          break;
        case attr::kErrorCode: {
          if (length < 4 || length - 4 > kMaxReason) return fail("ERROR-CODE has the wrong length");
          // The code arrives as hundreds and remainder: 487 is 4 and 87. The mask drops the other
          // bits of that byte.
          const unsigned hundreds = value[2] & 0x07;
          const unsigned number = value[3];
          if (hundreds < 3 || hundreds > 6 || number > 99)
            return fail("ERROR-CODE is out of range");
          m.error = StunError{
              static_cast<std::uint16_t>(hundreds * 100 + number),
              std::string(reinterpret_cast<const char*>(value.data() + 4), value.size() - 4)};
          break;
        }
        case attr::kXorMappedAddress: {
          auto address = read_xor_address(value, d.data());
          if (!address) return std::move(address).take_error();
          m.xor_mapped_address = *address;
          break;
        }
        case attr::kPriority:
          if (length != 4) return fail("PRIORITY has the wrong length");
          m.priority = load32(value.data());
          break;
        case attr::kUseCandidate:
          // A flag: its presence is the whole information, so it carries no value.
          if (length != 0) return fail("USE-CANDIDATE has the wrong length");
          m.use_candidate = true;
          break;
        case attr::kIceControlling:
          if (length != 8) return fail("ICE-CONTROLLING has the wrong length");
          m.ice_controlling = load64(value.data());
          break;
        case attr::kIceControlled:
          if (length != 8) return fail("ICE-CONTROLLED has the wrong length");
          m.ice_controlled = load64(value.data());
          break;
        // Both types are below 0x8000; without these cases the default branch would refuse the
        // message.
        case attr::kMappedAddress:
        case attr::kUnknownAttributes:
          break;  // understood, not needed
        default:
          // 0x0000 to 0x7FFF must be understood (RFC 8489 section 14).
          if (attr_type < 0x8000)
            return fail("unknown comprehension-required STUN attribute 0x{:04x}", attr_type);
          break;
      }
    }
    // The bounds check above means this can reach the end of the datagram but not pass it.
    at += 4 + padded;
  }
  return m;
}

bool verify_integrity(std::span<const std::uint8_t> d, const StunMessage& m,
                      std::string_view password) {
  if (!m.integrity_offset) return false;
  const std::size_t at = *m.integrity_offset;
  // Guards the read of the 20 digest bytes should the message not belong to this datagram.
  if (at + 4 + kIntegritySize > d.size()) return false;
  // The HMAC covers the message up to the attribute, with the length field counting up to
  // the end of MESSAGE-INTEGRITY (so without a FINGERPRINT after it).
  std::vector<std::uint8_t> covered(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(at));
  // Patched in the copy, leaving the datagram as received. With the attribute at offset 60 the
  // length becomes 60 + 24 - 20 = 64, whatever follows it.
  store16(&covered[2], static_cast<std::uint16_t>(at + 4 + kIntegritySize - kStunHeaderSize));
  const auto mac = hmac_sha1(password, covered);
  return CRYPTO_memcmp(mac.data(), d.data() + at + 4, kIntegritySize) == 0;
}

StunWriter::StunWriter(StunClass message_class, std::uint16_t method, const TransactionId& id) {
  bytes_.reserve(128);
  put16(bytes_, message_type(message_class, method));
  // A placeholder for the length, which finish fills in once the attributes are known.
  put16(bytes_, 0);
  put32(bytes_, kMagicCookie);
  bytes_.insert(bytes_.end(), id.begin(), id.end());
}

// The value must not point into bytes_, since appending may move the buffer.
void StunWriter::attribute(std::uint16_t type, std::span<const std::uint8_t> value) {
  put16(bytes_, type);
  // The length leaves out the padding: 5 bytes are announced as 5 and followed by 3 zeros.
  put16(bytes_, static_cast<std::uint16_t>(value.size()));
  bytes_.insert(bytes_.end(), value.begin(), value.end());
  while (bytes_.size() % 4 != 0) bytes_.push_back(0);
}

void StunWriter::set_length() {
  store16(&bytes_[2], static_cast<std::uint16_t>(bytes_.size() - kStunHeaderSize));
}

StunWriter& StunWriter::username(std::string_view name) {
  // A name over the limit is cut, not refused, so the message stays within what decode_stun
  // accepts.
  attribute(attr::kUsername, std::span(reinterpret_cast<const std::uint8_t*>(name.data()),
                                       std::min(name.size(), kMaxUsername)));
  return *this;
}

StunWriter& StunWriter::priority(std::uint32_t value) {
  const std::array<std::uint8_t, 4> v{
      static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
      static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
  attribute(attr::kPriority, v);
  return *this;
}

StunWriter& StunWriter::use_candidate() {
  attribute(attr::kUseCandidate, {});
  return *this;
}

namespace {
std::array<std::uint8_t, 8> be64(std::uint64_t value) {
  std::array<std::uint8_t, 8> v{};
  // Most significant byte first, as load64 reads it: the first shift is 56, the last 0.
  for (std::size_t i = 0; i < 8; ++i) v[i] = static_cast<std::uint8_t>(value >> (56 - 8 * i));
  return v;
}
}  // namespace

StunWriter& StunWriter::ice_controlling(std::uint64_t tie_breaker) {
  attribute(attr::kIceControlling, be64(tie_breaker));
  return *this;
}

StunWriter& StunWriter::ice_controlled(std::uint64_t tie_breaker) {
  attribute(attr::kIceControlled, be64(tie_breaker));
  return *this;
}

StunWriter& StunWriter::xor_mapped_address(const ip::udp::endpoint& address) {
  std::vector<std::uint8_t> v;
  const auto port = static_cast<std::uint16_t>(address.port() ^ (kMagicCookie >> 16));
  // A zero byte comes before the family; the value ends up 8 bytes long for IPv4 and 20 for IPv6,
  // the lengths read_xor_address insists on.
  v.push_back(0);
  v.push_back(address.address().is_v4() ? 0x01 : 0x02);
  put16(v, port);
  if (address.address().is_v4()) {
    const auto b = address.address().to_v4().to_bytes();
    // The key comes from the header the constructor wrote: the cookie here, the cookie and the
    // transaction id for IPv6.
    for (std::size_t i = 0; i < 4; ++i) v.push_back(b[i] ^ bytes_[4 + i]);
  } else {
    const auto b = address.address().to_v6().to_bytes();
    for (std::size_t i = 0; i < 16; ++i) v.push_back(b[i] ^ bytes_[4 + i]);
  }
  attribute(attr::kXorMappedAddress, v);
  return *this;
}

StunWriter& StunWriter::error_code(std::uint16_t code, std::string_view reason) {
  // 487 is stored as 4 and 87. A code outside 300 to 699 would be refused by decode_stun.
  std::vector<std::uint8_t> v{0, 0, static_cast<std::uint8_t>(code / 100),
                              static_cast<std::uint8_t>(code % 100)};
  const std::string_view cut = reason.substr(0, kMaxReason);
  v.insert(v.end(), cut.begin(), cut.end());
  attribute(attr::kErrorCode, v);
  return *this;
}

std::vector<std::uint8_t> StunWriter::finish(std::optional<std::string_view> password,
                                             bool fingerprint) {
  if (password) {
    // The length counts the integrity attribute before the HMAC is taken.
    const std::size_t at = bytes_.size();
    // Must precede the HMAC, which covers the header; verify_integrity rebuilds this same length.
    store16(&bytes_[2], static_cast<std::uint16_t>(at + 4 + kIntegritySize - kStunHeaderSize));
    const auto mac = hmac_sha1(*password, std::span(bytes_).first(at));
    attribute(attr::kMessageIntegrity, mac);
  }
  if (fingerprint) {
    const std::size_t at = bytes_.size();
    // FINGERPRINT takes 8 bytes, 4 of header and 4 of CRC. They are counted before the CRC is
    // taken because the receiver computes it over the final length.
    store16(&bytes_[2], static_cast<std::uint16_t>(at + 8 - kStunHeaderSize));
    const std::uint32_t crc = crc32(bytes_) ^ kFingerprintXor;
    std::vector<std::uint8_t> v;
    put32(v, crc);
    attribute(attr::kFingerprint, v);
  }
  // Needed when neither attribute was added; otherwise it writes the same length again.
  set_length();
  // The buffer is moved out, so the writer must not be used after this.
  return std::move(bytes_);
}

TransactionId new_transaction_id() {
  TransactionId id{};
  crypto::random_bytes(id);
  return id;
}

std::uint32_t crc32(std::span<const std::uint8_t> data) {
  // Built on the first call and shared afterwards; the language makes this initialization
  // thread-safe.
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      // Bits are taken lowest first, hence the reflected polynomial and the right shifts.
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  std::uint32_t crc = 0xFFFFFFFFu;
  // One table step per byte. Empty input leaves the start value, which the final inversion turns
  // into 0; the text "123456789" gives 0xCBF43926.
  for (const std::uint8_t byte : data) crc = table[(crc ^ byte) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

}  // namespace tarnwick_core::ice
