// The STUN codec against the published sample messages of RFC 5769 and against what it
// must refuse.
#include "ice/stun.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using namespace tarnwick_core::ice;
namespace ip = boost::asio::ip;

// Everything that is not a hex digit is dropped, so the samples can be spaced and split freely;
// the digits are then read in pairs, and "21 12" gives 0x21, 0x12. An odd digit at the end would
// be ignored.
std::vector<std::uint8_t> hex(std::string text) {
  std::vector<std::uint8_t> out;
  std::string digits;
  for (char c : text)
    if (std::isxdigit(static_cast<unsigned char>(c))) digits.push_back(c);
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

// The password shared by the sample messages, used directly as the key of their integrity
// attribute.
const std::string kPassword = "VOgYmcXo6WrTqBz/QlBxDz";

// RFC 5769 section 2.1.
const std::vector<std::uint8_t> kRequest =
    hex("00 01 00 58 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae"
        "80 22 00 10 53 54 55 4e 20 74 65 73 74 20 63 6c 69 65 6e 74"
        "00 24 00 04 6e 00 01 ff 80 29 00 08 93 2f f9 b1 51 26 3b 36"
        "00 06 00 09 65 76 74 6a 3a 68 36 76 59 20 20 20"
        "00 08 00 14 9a ea a7 0c bf d8 cb 56 78 1e f2 b5 b2 d3 f2 49 c1 b5 71 a2"
        "80 28 00 04 e5 7a 3b cf");
// Section 2.2.
const std::vector<std::uint8_t> kResponseV4 =
    hex("01 01 00 3c 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae"
        "80 22 00 0b 74 65 73 74 20 76 65 63 74 6f 72 20"
        "00 20 00 08 00 01 a1 47 e1 12 a6 43"
        "00 08 00 14 2b 91 f5 99 fd 9e 90 c3 8c 74 89 f9 2a f9 ba 53 f0 6b e7 d7"
        "80 28 00 04 c0 7d 4c 96");
// Section 2.3.
const std::vector<std::uint8_t> kResponseV6 =
    hex("01 01 00 48 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae"
        "80 22 00 0b 74 65 73 74 20 76 65 63 74 6f 72 20"
        "00 20 00 14 00 02 a1 47 01 13 a9 fa a5 d3 f1 79 bc 25 f4 b5 be d2 b9 d9"
        "00 08 00 14 a3 82 95 4e 4b e6 7b f1 17 84 c9 7c 82 92 c2 75 bf e3 ed 41"
        "80 28 00 04 c8 fb 0b 4c");

TEST(Stun, Rfc5769SampleRequest) {
  auto m = decode_stun(kRequest);
  ASSERT_TRUE(m.ok()) << m.error();
  EXPECT_EQ(m->message_class, StunClass::request);
  EXPECT_EQ(m->method, kBindingMethod);
  EXPECT_EQ(m->username, "evtj:h6vY");
  EXPECT_EQ(m->priority, 0x6e0001ffu);
  EXPECT_EQ(m->ice_controlled, 0x932ff9b151263b36ull);
  // The sample's sender is in the controlled role, so the opposite attribute must be reported as
  // absent, not as zero.
  EXPECT_FALSE(m->ice_controlling);
  EXPECT_TRUE(m->has_fingerprint);
  EXPECT_TRUE(verify_integrity(kRequest, *m, kPassword));
  // Differs from the real password in the last character only, so a comparison that ignored the
  // key or cut it short would be noticed.
  EXPECT_FALSE(verify_integrity(kRequest, *m, "VOkJxbRl1RmTxUk/WvJxBu"));
}

TEST(Stun, Rfc5769SampleResponses) {
  struct Case {
    const std::vector<std::uint8_t>& bytes;
    ip::udp::endpoint mapped;
  };
  const Case cases[] = {
      {kResponseV4, {ip::make_address("192.0.2.1"), 32853}},
      {kResponseV6, {ip::make_address("2001:db8:1234:5678:11:2233:4455:6677"), 32853}},
  };
  for (const Case& c : cases) {
    auto m = decode_stun(c.bytes);
    ASSERT_TRUE(m.ok()) << m.error();
    EXPECT_EQ(m->message_class, StunClass::success);
    // The address travels XORed with the magic cookie 21 12 a4 42. In the IPv4 sample, port a1 47
    // becomes 80 55, which is 32853, and e1 12 a6 43 becomes c0 00 02 01, which is 192.0.2.1.
    EXPECT_EQ(m->xor_mapped_address, c.mapped);
    EXPECT_TRUE(verify_integrity(c.bytes, *m, kPassword));
  }
}

TEST(Stun, WriterOutputReadsBackAndVerifies) {
  const TransactionId id = new_transaction_id();
  // Both families are tried because they are masked differently: IPv4 uses the cookie alone, IPv6
  // the cookie followed by the transaction id.
  for (const char* address : {"203.0.113.9", "2001:db8::5"}) {
    const ip::udp::endpoint mapped(ip::make_address(address), 40000);
    auto bytes = StunWriter(StunClass::success, kBindingMethod, id)
                     .xor_mapped_address(mapped)
                     .finish(std::string_view("secret"), true);
    auto m = decode_stun(bytes);
    ASSERT_TRUE(m.ok()) << m.error();
    EXPECT_EQ(m->transaction_id, id);
    EXPECT_EQ(m->xor_mapped_address, mapped);
    EXPECT_TRUE(verify_integrity(bytes, *m, "secret"));
  }
  // Sets the attributes a controlling agent puts in a nominating check, each with its own value,
  // so that two swapped fields would show up.
  auto request = StunWriter(StunClass::request, kBindingMethod, id)
                     .username("a:b")
                     .priority(7)
                     .ice_controlling(42)
                     .use_candidate()
                     .finish(std::string_view("pw"), true);
  auto m = decode_stun(request);
  ASSERT_TRUE(m.ok()) << m.error();
  EXPECT_EQ(m->username, "a:b");
  EXPECT_EQ(m->priority, 7u);
  EXPECT_EQ(m->ice_controlling, 42u);
  EXPECT_TRUE(m->use_candidate);
  // Finished without a key, so the message has a fingerprint but no integrity attribute;
  // verification must then fail instead of passing for want of anything to compare.
  auto error = StunWriter(StunClass::error, kBindingMethod, id)
                   .error_code(kRoleConflict, "Role Conflict")
                   .finish(std::nullopt, true);
  auto e = decode_stun(error);
  ASSERT_TRUE(e.ok()) << e.error();
  EXPECT_EQ(e->message_class, StunClass::error);
  ASSERT_TRUE(e->error);
  EXPECT_EQ(e->error->code, 487);
  EXPECT_FALSE(verify_integrity(error, *e, "pw"));  // none to verify
}

// A message with its header length fixed up after an edit at `at`.
std::vector<std::uint8_t> with(std::vector<std::uint8_t> bytes, std::size_t at,
                               std::vector<std::uint8_t> insert) {
  // Taken by value, so the caller's message stays as it was and can serve as the base for several
  // cases.
  bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(at), insert.begin(), insert.end());
  // The length field leaves out the 20-byte header and is big-endian. For example, 28 bytes plus
  // an inserted 4 make 32, so the field becomes 12, stored as 00 0c. Without this, every edited
  // message would be refused for its length and the intended check would not be reached.
  const std::size_t length = bytes.size() - 20;
  bytes[2] = static_cast<std::uint8_t>(length >> 8);
  bytes[3] = static_cast<std::uint8_t>(length);
  return bytes;
}

TEST(Stun, RefusesMalformedMessages) {
  const TransactionId id{};
  // Has neither integrity nor fingerprint, so an inserted attribute is judged by itself and not
  // caught by a checksum mismatch. It is 28 bytes long: the header, then the username's 4-byte
  // attribute header and 3 bytes padded to 4.
  const auto plain = StunWriter(StunClass::request, kBindingMethod, id)
                         .username("u:v")
                         .finish(std::nullopt, false);
  auto flipped = kRequest;
  // Bytes 24 to 39 are the SOFTWARE text, after the 20-byte header and the attribute's own 4
  // bytes, so only content changes and the structure stays valid.
  flipped[30] ^= 1;  // inside SOFTWARE: breaks the fingerprint
  auto bad_integrity = kRequest;
  // The HMAC value takes bytes 80 to 99. Decoding is given no password, so it is the fingerprint,
  // which covers these bytes, that exposes the change.
  bad_integrity[92] ^= 1;  // inside the HMAC; also breaks the fingerprint
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
  };
  // Attributes are inserted at 20, right behind the header, or at 28, right behind the 8-byte
  // fingerprint of an otherwise empty message. Cutting 4 bytes off the sample leaves 84 after the
  // header, while its length field still says 88.
  const Case cases[] = {
      {"truncated header", std::vector<std::uint8_t>(kRequest.begin(), kRequest.begin() + 19)},
      {"length not the size", std::vector<std::uint8_t>(kRequest.begin(), kRequest.end() - 4)},
      {"broken fingerprint", flipped},
      {"broken integrity", bad_integrity},
      // An attribute whose length runs past the end of the message.
      {"huge attribute length", with(plain, 20, {0x00, 0x24, 0xff, 0xf0})},
      {"unknown comprehension-required", with(plain, 20, {0x00, 0x33, 0x00, 0x00})},
      {"short priority", with(plain, 20, {0x00, 0x24, 0x00, 0x00})},
      {"attribute after fingerprint",
       with(StunWriter(StunClass::request, kBindingMethod, id).finish(std::nullopt, true), 28,
            {0x00, 0x25, 0x00, 0x00})},
  };
  for (const Case& c : cases) EXPECT_FALSE(decode_stun(c.bytes).ok()) << c.what;
  // Unknown attributes that need not be understood are skipped.
  EXPECT_TRUE(decode_stun(with(plain, 20, {0x80, 0x22, 0x00, 0x01, 'x', 0, 0, 0})).ok());
}

// 0xCBF43926 is the customary CRC-32 result for the digits 1 to 9. It checks the function apart
// from the codec: the writer and the decoder could share a wrong CRC and still agree with each
// other.
TEST(Stun, Crc32MatchesTheCheckValue) {
  const std::string text = "123456789";
  EXPECT_EQ(crc32(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())),
            0xCBF43926u);
}

}  // namespace
