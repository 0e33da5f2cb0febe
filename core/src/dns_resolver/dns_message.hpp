// The DNS messages the mesh resolver reads and writes (RFC 1035): a query's header and
// questions are read in place, and the few replies the resolver builds itself are written
// into a fixed buffer. Nothing here allocates once the caller's Query has grown to the size
// of the names it sees, so the resolver's receive loop reuses one Query for every datagram.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/ip/address_v4.hpp>

namespace tarnwick_core::dns_resolver {

inline constexpr std::uint16_t kTypeA = 1;
inline constexpr std::uint16_t kClassIn = 1;
// The QR bit of the flags: set in replies.
inline constexpr std::uint16_t kFlagResponse = 0x8000;
inline constexpr std::size_t kHeaderSize = 12;
inline constexpr std::size_t kExtraNameSteps = 256;

enum class Rcode : std::uint8_t {
  noerror = 0,
  formerr = 1,
  servfail = 2,
  nxdomain = 3,
  refused = 5,
};

// What a datagram says that the resolver uses. `name_wire` is the first question's name in
// uncompressed wire form (labels as received, ending with the root label); `name` is its text:
// the labels joined with ".", no trailing dot, with ".", "\" and control bytes inside a label
// written as "\DDD" so that plain letter, digit and hyphen labels come out as written.
struct Query {
  std::uint16_t id = 0;
  std::uint16_t flags = 0;
  std::uint16_t question_count = 0;
  std::string name_wire;
  std::string name;
  std::uint16_t qtype = 0;
  std::uint16_t qclass = 0;
};

// Reads a whole message: the header, every question and the resource records of the other
// three sections (skipped, but their bounds checked). Compression pointers must point
// backwards. Bytes after the last record are ignored. The error text says what was wrong.
// On failure `query` holds no useful value.
// The names of one message cost at most as many steps (labels read plus pointers followed)
// as the message has bytes, and kExtraNameSteps more: pointers let a small message name the
// same labels again and again, and a stranger's datagram must not cost more than its size.
[[nodiscard]] std::optional<std::string_view> parse_query(std::span<const std::uint8_t> datagram,
                                                          Query& query);

// The largest reply the resolver builds: header, a question of a 255-byte name and one A
// record naming it by a compression pointer.
inline constexpr std::size_t kMaxReplySize = 12 + 255 + 4 + 16;
using ReplyBuffer = std::array<std::uint8_t, kMaxReplySize>;

// A reply with the query's id, only QR set, `rcode`, the query's first question echoed, and,
// when `address` is given, one A record for the same name with class IN and TTL 0. The
// reply's length, or the error text when the query's question cannot be written back.
struct BuiltReply {
  std::size_t size = 0;
  std::string_view error;  // empty on success
};
BuiltReply build_reply(const Query& query, Rcode rcode,
                       const std::optional<boost::asio::ip::address_v4>& address, ReplyBuffer& out);

// A header-only reply with `id`, only QR set and rcode FORMERR: for a query the resolver does
// not read further (more than one question).
std::size_t build_format_error(std::uint16_t id, ReplyBuffer& out);

}  // namespace tarnwick_core::dns_resolver
