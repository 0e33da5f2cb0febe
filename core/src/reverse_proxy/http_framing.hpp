// How the gateway reads an HTTP message out of the bytes it has buffered, free of sockets: a
// visitor's request or a resource's answer, head and body, within the bounds it keeps whatever
// the sender does. The listener reads its sockets into the buffer and calls these between
// reads; the fuzz targets feed them bytes straight.
#pragma once

#include <cstddef>

#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/system/system_error.hpp>

#include "reverse_proxy/http_message.hpp"

namespace tarnwick_core::reverse_proxy {

using VisitorParser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;
using ResourceParser = boost::beast::http::response_parser<boost::beast::http::buffer_body>;

// The most one read asks for, as the HTTP library's own reads do; also the most a buffer
// holds of a body that is being read, its unparsed bytes included.
inline constexpr std::size_t kReadSize = 64 * 1024;
// The most of a body, each way, that a request holds at once. A smaller body is relayed whole,
// with its exact length; a larger one streams through in parts of this size, so that what a
// request holds does not grow with its body.
inline constexpr std::size_t kHeldBody = 64 * 1024;
// The most a request head (its request line to the empty line), a chunk's size line or a
// body's trailer may take.
inline constexpr std::size_t kLineLimit = 8 * 1024;

// What the HTTP parser reads through while a head comes: only the bytes already in the buffer;
// for more it has to wait, and after the end of the stream it hears of it.
struct BufferedBytes {
  bool ended = false;
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers&, boost::system::error_code& ec) {
    ec = ended ? boost::system::error_code(boost::asio::error::eof)
               : boost::system::error_code(boost::asio::error::would_block);
    return 0;
  }
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers) {
    boost::system::error_code ec;
    read_some(buffers, ec);
    throw boost::system::system_error(ec);
  }
};

// Parses the head of `parser`'s message from `buffer` as far as the buffered bytes go:
// would_block when it needs more of them, none once the head is whole.
template <class Parser>
boost::system::error_code parse_buffered_head(BufferedBytes& stream,
                                              boost::beast::flat_buffer& buffer, Parser& parser) {
  boost::system::error_code ec;
  boost::beast::http::read_header(stream, buffer, parser, ec);
  return ec;
}

// parse_buffered_head for a visitor's request, whose whole head is held to kLineLimit bytes:
// header_limit past it. The HTTP library counts the request line and the fields apart, so that
// a head sent at once could be nearly twice as long. `taken`: the bytes of this head parsed by
// the calls before (0 for a new request).
boost::system::error_code parse_request_head(BufferedBytes& stream,
                                             boost::beast::flat_buffer& buffer,
                                             VisitorParser& parser, std::size_t& taken);

// Parses body bytes of `parser`'s message from `buffer` into the room its body has left, as far
// as the buffered bytes go. Fails at once with the parser's error on a framing fault, and when
// a size line or the trailer it waits to complete already holds kLineLimit bytes: the trailer
// then as header_limit, a size line as bad_chunk.
boost::system::error_code parse_buffered_body(boost::beast::flat_buffer& buffer,
                                              VisitorParser& parser);
boost::system::error_code parse_buffered_body(boost::beast::flat_buffer& buffer,
                                              ResourceParser& parser);

// How much the next read may add to `buffer` while a body with `room` bytes left in its part
// is read: up to a whole read's worth, never past kReadSize in all. A small body's read grows
// no buffer past its size.
std::size_t body_read_size(const boost::beast::flat_buffer& buffer, std::size_t room);

// A message the parser refused for its form (a head, a size line, a trailer, a head or trailer
// over its limit), rather than one that broke off or a quiet connection.
bool is_framing_fault(const boost::system::error_code& error);
// A framing fault that is a head or trailer over its limit.
bool is_over_limit(const boost::system::error_code& error);

// The request head `parser` has read, as views into it.
void take_request_head(const VisitorParser& parser, RequestHead& head);

}  // namespace tarnwick_core::reverse_proxy
