// The relay frames: exact bytes out, and what every kind of message from the relay decodes to.
#include "relay/relay_frame.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnwick_core::relay {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Taking ints lets hex literals and characters such as 'a' share one list; the cast keeps the low
// eight bits of each.
Bytes bytes(std::initializer_list<int> values) {
  Bytes out;
  for (const int v : values) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

// The left side is taken by value, so a chain of + appends to one growing temporary and leaves its
// named operands unchanged.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes text(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

RelayId filled(std::uint8_t value) {
  RelayId id;
  id.fill(value);
  return id;
}

Bytes of(const RelayId& id) {
  return Bytes(id.begin(), id.end());
}

TEST(RelayFrame, HelloIsExactlyTheSeventyThreeBytes) {
  RelayToken token;
  // Every token byte differs, 0xa0 up to 0xbf over 32 bytes, so a shifted or reordered token
  // cannot compare equal.
  for (std::size_t i = 0; i < token.size(); ++i) token[i] = static_cast<std::uint8_t>(0xa0 + i);
  // The number's eight bytes also differ, which pins it to most significant byte first. The size
  // adds up as 1 type + 32 id + 8 number + 32 token = 73.
  const Bytes encoded = encode_relay_frame(RelayHello{filled(0x11), 0x0102030405060708, token});
  const Bytes expected = bytes({0x01}) + of(filled(0x11)) +
                         bytes({0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}) +
                         Bytes(token.begin(), token.end());
  ASSERT_EQ(encoded.size(), kHelloSize);
  EXPECT_EQ(encoded, expected);
}

TEST(RelayFrame, DataIsTypeRelayIdAndDatagram) {
  const struct { Bytes datagram; } cases[] = {{{}}, {bytes({0x04, 0x00})}, {Bytes(1400, 0x5a)}};
  for (const auto& c : cases) {
    const Bytes encoded = encode_relay_frame(RelayData{filled(0x22), c.datagram});
    EXPECT_EQ(encoded, bytes({0x03}) + of(filled(0x22)) + c.datagram) << c.datagram.size();
    // Starts non-empty so that an encoder appending to the caller's buffer, not replacing its
    // contents, would fail.
    std::string reused = "left over";
    encode_relay_frame(RelayData{filled(0x22), c.datagram}, reused);
    EXPECT_EQ(Bytes(reused.begin(), reused.end()), encoded);
  }
}

// What a decoded reply shows, for comparing in a table.
std::string shown(const RelayReply& reply) {
  if (std::holds_alternative<ReplyAccepted>(reply)) return "accepted";
  if (std::holds_alternative<ReplyInvalid>(reply)) return "invalid";
  if (const auto* r = std::get_if<ReplyRejected>(&reply)) return "rejected:" + r->reason;
  const auto& d = std::get<ReplyData>(reply);
  // Only the first id byte is shown, in decimal, so filled(9) with "wg" gives "data:9:wg". That
  // suffices for ids of one repeated byte.
  return "data:" + std::to_string(d.relay_id[0]) + ":" +
         std::string(d.datagram.begin(), d.datagram.end());
}

// A data message needs 1 type byte + 32 id bytes, so 33 is the shortest valid one and 32 is
// invalid. In the broken UTF-8 row, 0xff and the 0xc3 with no continuation byte each become
// U+FFFD, while the '(' after it survives.
TEST(RelayFrame, RepliesDecodeByTheirTypeByte) {
  const struct {
    const char* name;
    Bytes message;
    std::string expected;
  } cases[] = {
      {"empty", {}, "invalid"},
      {"accepted", bytes({0x02}), "accepted"},
      {"accepted with trailing bytes", bytes({0x02, 0xff, 0x00}), "accepted"},
      {"data of 33 bytes is an empty datagram", bytes({0x03}) + of(filled(7)), "data:7:"},
      {"data of 32 bytes", bytes({0x03}) + Bytes(31, 7), "invalid"},
      {"data type alone", bytes({0x03}), "invalid"},
      {"data with a datagram", bytes({0x03}) + of(filled(9)) + text("wg"), "data:9:wg"},
      {"rejected without a reason", bytes({0x04}), "rejected:"},
      {"rejected with a reason", bytes({0x04}) + text("token expired"), "rejected:token expired"},
      {"rejected with invalid UTF-8", bytes({0x04, 'a', 0xff, 'b', 0xc3, '('}),
       "rejected:a\xef\xbf\xbd"
       "b\xef\xbf\xbd("},
      {"rejected with UTF-8", bytes({0x04}) + text("d\xc3\xa9j\xc3\xa0"),
       "rejected:d\xc3\xa9j\xc3\xa0"},
      {"a hello from the relay", bytes({0x01}) + Bytes(72, 0), "invalid"},
      {"type zero", bytes({0x00, 0x02}), "invalid"},
      {"unknown type", bytes({0x05}) + of(filled(1)), "invalid"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shown(decode_relay_reply(c.message)), c.expected) << c.name;
  }
}

TEST(RelayFrame, ReceivedDataKeepsTheRelayIdItCameWith) {
  RelayId id;
  // The largest value is 31 * 7 = 217, so no byte wraps and all differ.
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(i * 7);
  // The message is a temporary that ends with this statement, so the reply has to hold its own
  // copy of the datagram.
  const RelayReply reply = decode_relay_reply(bytes({0x03}) + of(id) + bytes({1, 2, 3}));
  const auto* data = std::get_if<ReplyData>(&reply);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->relay_id, id);
  EXPECT_EQ(data->datagram, bytes({1, 2, 3}));
}

}  // namespace
}  // namespace tarnwick_core::relay
