// The gateway's reading of one HTTP message, as its listener does it, over bytes that arrive in
// reads of a size the input chooses instead of from a socket. Whatever the bytes, the reading
// must end without fault, and the buffer must keep within its bound: while a body is read, no
// more than one read's worth.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include <boost/beast/core/read_size.hpp>

#include "reverse_proxy/http_framing.hpp"

namespace tarnwick_fuzz {

namespace beast = boost::beast;
using namespace tarnwick_core::reverse_proxy;

inline void require(bool condition) {
  if (!condition) std::abort();
}

// The bytes a socket would deliver, `piece` at most at a time.
class Wire {
 public:
  Wire(std::span<const std::uint8_t> bytes, std::size_t piece) : bytes_(bytes), piece_(piece) {}

  // Appends up to `room` bytes to `buffer`; false once none are left.
  bool deliver(beast::flat_buffer& buffer, std::size_t room) {
    const std::size_t n = std::min({room, piece_, bytes_.size() - at_});
    if (n == 0) return false;
    std::memcpy(buffer.prepare(n).data(), bytes_.data() + at_, n);
    buffer.commit(n);
    at_ += n;
    return true;
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t piece_;
  std::size_t at_ = 0;
};

// Reads a head into `parser` from `buffer`, fed by `wire`: whether it came whole.
template <class Parser>
bool read_head(Wire& wire, beast::flat_buffer& buffer, Parser& parser) {
  BufferedBytes stream;
  for (;;) {
    const auto ec = parse_buffered_head(stream, buffer, parser);
    if (ec != boost::asio::error::would_block) return !ec;
    if (!wire.deliver(buffer, beast::read_size(buffer, kReadSize))) stream.ended = true;
  }
}

// Reads the body of `parser`'s message in parts of `part` bytes, as the listener relays it.
template <class Parser>
void read_body(Wire& wire, beast::flat_buffer& buffer, Parser& parser, std::size_t part) {
  std::vector<char> into(part);
  auto& body = parser.get().body();
  while (!parser.is_done()) {
    body.data = into.data();
    body.size = into.size();
    const auto ec = parse_buffered_body(buffer, parser);
    if (ec) {
      require(is_framing_fault(ec));
      return;
    }
    if (parser.is_done() || body.size < into.size()) continue;
    // Nothing stored: only a size line or a trailer shorter than its limit waits in the buffer.
    require(buffer.size() < kLineLimit);
    const std::size_t room = body_read_size(buffer, body.size);
    require(room > 0);
    if (!wire.deliver(buffer, room)) {
      boost::system::error_code eof;
      parser.put_eof(eof);
      if (eof) return;
    }
    require(buffer.size() <= kReadSize);
  }
}

// The sizes the input's first two bytes choose: of each read, and of each part of a body.
struct Sizes {
  std::size_t piece;
  std::size_t part;
};
inline Sizes sizes_of(std::span<const std::uint8_t>& input) {
  Sizes sizes{kReadSize, kHeldBody};
  if (input.size() < 2) return sizes;
  sizes.piece = input[0] < 128 ? std::size_t{1} + input[0] : kReadSize;
  sizes.part = input[1] < 128 ? std::size_t{1} + input[1] * 16 : kHeldBody;
  input = input.subspan(2);
  return sizes;
}

}  // namespace tarnwick_fuzz
