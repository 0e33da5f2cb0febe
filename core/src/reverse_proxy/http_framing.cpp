#include "reverse_proxy/http_framing.hpp"

#include <algorithm>
#include <cstdint>
#include <string_view>

#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>

namespace tarnwick_core::reverse_proxy {

namespace beast = boost::beast;
namespace http = boost::beast::http;
using boost::system::error_code;

namespace {

template <class View>
std::string_view view_of(const View& v) {
  return std::string_view(v.data(), v.size());
}

// Whether `pending`, the bytes the parser waits to complete, begin with the last chunk's line
// (after the previous chunk's CRLF), which its trailer follows.
bool at_last_chunk(std::string_view pending) {
  if (pending.starts_with("\r\n")) pending.remove_prefix(2);
  const std::size_t zeros = pending.find_first_not_of('0');
  if (zeros == std::string_view::npos) return !pending.empty();
  if (zeros == 0) return false;
  const char next = pending[zeros];
  return !((next >= '0' && next <= '9') || (next >= 'a' && next <= 'f') ||
           (next >= 'A' && next <= 'F'));
}

template <class Parser>
error_code parse_body_bytes(beast::flat_buffer& buffer, Parser& parser) {
  const auto& body = parser.get().body();
  while (!parser.is_done() && body.size > 0 && buffer.size() > 0) {
    error_code ec;
    const std::size_t used = parser.put(buffer.data(), ec);
    buffer.consume(used);
    // The parser reports a fault before it takes a byte of the line it refuses: check the
    // error before whether anything was used.
    if (ec == http::error::need_more || ec == http::error::need_buffer) break;
    if (ec) return ec;
    if (used == 0) break;
  }
  // Only a size line or a trailer is left unparsed in the buffer: a whole one fits in far less
  // than a read, and one that never ends must not make the buffer grow with it.
  if (!parser.is_done() && body.size > 0 && buffer.size() >= kLineLimit) {
    const auto bytes = buffer.data();
    const std::string_view pending(static_cast<const char*>(bytes.data()), bytes.size());
    return at_last_chunk(pending) ? http::error::header_limit : http::error::bad_chunk;
  }
  return {};
}

}  // namespace

error_code parse_request_head(BufferedBytes& stream, beast::flat_buffer& buffer,
                              VisitorParser& parser, std::size_t& taken) {
  // What is left of the limit bounds the parser's search for the head's end, so that a head
  // sent in parts is refused once it passes the limit, not only at its end.
  parser.header_limit(static_cast<std::uint32_t>(kLineLimit - std::min(taken, kLineLimit)));
  const std::size_t before = buffer.size();
  const error_code ec = parse_buffered_head(stream, buffer, parser);
  taken += before - buffer.size();
  if (taken > kLineLimit) return http::error::header_limit;
  return ec;
}

error_code parse_buffered_body(beast::flat_buffer& buffer, VisitorParser& parser) {
  return parse_body_bytes(buffer, parser);
}

error_code parse_buffered_body(beast::flat_buffer& buffer, ResourceParser& parser) {
  return parse_body_bytes(buffer, parser);
}

std::size_t body_read_size(const beast::flat_buffer& buffer, std::size_t room) {
  const std::size_t want = std::max(beast::read_size(buffer, kReadSize), std::min(room, kReadSize));
  const std::size_t left = buffer.size() < kReadSize ? kReadSize - buffer.size() : 0;
  return std::min(want, left);
}

bool is_framing_fault(const error_code& error) {
  if (error.category() != http::make_error_code(http::error::bad_method).category()) return false;
  return error != http::error::end_of_stream && error != http::error::partial_message &&
         error != http::error::need_more && error != http::error::need_buffer;
}

bool is_over_limit(const error_code& error) {
  return error == http::error::header_limit;
}

void take_request_head(const VisitorParser& parser, RequestHead& head) {
  const auto& request = parser.get();
  head.method = view_of(request.method_string());
  head.target = view_of(request.target());
  head.headers.clear();
  for (const auto& field : request) {
    head.headers.emplace_back(view_of(field.name_string()), view_of(field.value()));
  }
}

}  // namespace tarnwick_core::reverse_proxy
