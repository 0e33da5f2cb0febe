/*
 * Decodes a probe reply through a record that includes its tag, and parses the socket-address text
 * such a reply carries. The decoder leaves your_addr as text, so a caller that needs an endpoint
 * passes it to the parser as a second step.
 */
#include "nat_probe/probe_reply.hpp"

#include <charconv>
#include <tuple>

#include "json/record_reader.hpp"

namespace tarnwick_core::nat_probe {

namespace {
// The reply with its tag as an ordinary required field; the tag is dropped once it has been
// compared.
struct TaggedReply {
  std::string type;
  std::string nonce;
  std::string your_addr;
};
}  // namespace

}  // namespace tarnwick_core::nat_probe

template <>
inline constexpr auto tarnwick_core::json::record_fields<tarnwick_core::nat_probe::TaggedReply> =
    std::tuple{json::required("type", &nat_probe::TaggedReply::type),
               json::required("nonce", &nat_probe::TaggedReply::nonce),
               json::required("your_addr", &nat_probe::TaggedReply::your_addr)};

namespace tarnwick_core::nat_probe {

Result<ProbeReply> decode_probe_reply(std::span<const std::uint8_t> bytes) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  auto record = json::read_json<TaggedReply>(text);
  if (!record) return std::move(record).take_error();
  if (record->type != "probe_reply") return fail("unknown variant `{}`", record->type);
  return ProbeReply{std::move(record->nonce), std::move(record->your_addr)};
}

std::optional<boost::asio::ip::udp::endpoint> parse_socket_address(std::string_view text) {
  std::string_view host;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    // For "[::1]:5" the "]:" is at index 4, so the host is the three characters from 1 and the
    // port starts at 6.
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    // The last colon splits the text, so "::1:5" gives host "::1" and port 5, and the bracket test
    // below then refuses it.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  std::uint16_t number = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
  // from_chars stops quietly at the first non-digit, so "80x" is caught by comparing the end
  // pointer, while "70000" overflows 16 bits and sets the error code. Port 0 is accepted.
  if (ec != std::errc() || end != port.data() + port.size() || port.empty()) return std::nullopt;
  boost::system::error_code parse_error;
  const auto address = boost::asio::ip::make_address(std::string(host), parse_error);
  if (parse_error) return std::nullopt;
  // A bracketed form is for IPv6 only, and an IPv6 address must be bracketed.
  if (address.is_v6() != (text.front() == '[')) return std::nullopt;
  return boost::asio::ip::udp::endpoint(address, number);
}

}  // namespace tarnwick_core::nat_probe
