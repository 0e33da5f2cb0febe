/*
 * Handles IP networks, and parses and prints addresses, CIDR prefixes and socket addresses.
 * Network arithmetic runs on addresses as byte arrays in network order, with the prefix length
 * used up eight bits at a time, so IPv4 and IPv6 share the same loops. The parsers build on each
 * other, parse_cidr on parse_ip_address and IpNetwork::make, and give none unless the whole text
 * fits. Scoped IPv6 addresses, those with a "%", are refused throughout.
 */
#include "util/ip_network.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <string>

namespace tarnwick_core {

namespace {

// Both families as their bytes in network order, so one comparison serves both.
struct AddressBytes {
  std::array<std::uint8_t, 16> bytes{};
  // How many leading bytes are in use, 4 or 16; the rest stay zero.
  std::size_t size = 0;
};

AddressBytes bytes_of(const boost::asio::ip::address& address) {
  AddressBytes out;
  if (address.is_v4()) {
    auto b = address.to_v4().to_bytes();
    std::copy(b.begin(), b.end(), out.bytes.begin());
    out.size = b.size();
  } else {
    auto b = address.to_v6().to_bytes();
    std::copy(b.begin(), b.end(), out.bytes.begin());
    out.size = b.size();
  }
  return out;
}

}  // namespace

// The range check here is what keeps the loops over the prefix inside the address bytes.
std::optional<IpNetwork> IpNetwork::make(const boost::asio::ip::address& address,
                                         unsigned prefix_length) {
  const unsigned limit = address.is_v4() ? 32 : 128;
  if (prefix_length > limit) return std::nullopt;
  return IpNetwork(address, static_cast<std::uint8_t>(prefix_length));
}

// Families never match each other, so an IPv4-mapped IPv6 address is not in an IPv4 network. A
// prefix length of 0 skips the loop and contains every address of its family.
bool IpNetwork::contains(const boost::asio::ip::address& candidate) const {
  if (candidate.is_v4() != address_.is_v4()) return false;
  const AddressBytes mine = bytes_of(address_);
  const AddressBytes theirs = bytes_of(candidate);
  unsigned bits = prefix_length_;
  for (std::size_t i = 0; bits > 0; ++i) {
    const unsigned take = bits >= 8 ? 8 : bits;
    const auto mask = static_cast<std::uint8_t>(0xFF00u >> take);
    if ((mine.bytes[i] & mask) != (theirs.bytes[i] & mask)) return false;
    bits -= take;
  }
  return true;
}

IpNetwork IpNetwork::masked() const {
  AddressBytes b = bytes_of(address_);
  unsigned bits = prefix_length_;
  for (std::size_t i = 0; i < b.size; ++i) {
    const unsigned keep = bits >= 8 ? 8 : bits;
    b.bytes[i] &= static_cast<std::uint8_t>(0xFF00u >> keep);
    bits -= keep;
  }
  if (address_.is_v4()) {
    boost::asio::ip::address_v4::bytes_type v4;
    std::copy_n(b.bytes.begin(), v4.size(), v4.begin());
    return IpNetwork(boost::asio::ip::address_v4(v4), prefix_length_);
  }
  boost::asio::ip::address_v6::bytes_type v6;
  std::copy_n(b.bytes.begin(), v6.size(), v6.begin());
  return IpNetwork(boost::asio::ip::address_v6(v6), prefix_length_);
}

std::string IpNetwork::to_string() const {
  return address_.to_string() + "/" + std::to_string(prefix_length_);
}

unsigned netmask_prefix_length(const boost::asio::ip::address& netmask) {
  const AddressBytes mask = bytes_of(netmask);
  unsigned ones = 0;
  for (std::size_t i = 0; i < mask.size; ++i) {
    const unsigned lead = static_cast<unsigned>(std::countl_one(mask.bytes[i]));
    ones += lead;
    if (lead < 8) break;
  }
  return ones;
}

namespace {

std::optional<std::uint16_t> parse_port(std::string_view text) {
  // Five digits are at most 99999, which fits the unsigned value, so the range check below sees
  // the true number.
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Comparing the end pointer refuses trailing characters such as "80x"; from_chars itself takes
  // no leading space or sign here. Port 0 is accepted.
  if (ec != std::errc{} || end != text.data() + text.size() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::optional<boost::asio::ip::address> parse_ip_address(std::string_view text) {
  // Boost would accept an IPv6 scope after "%", so it has to be refused beforehand.
  if (text.empty() || text.find('%') != std::string_view::npos) return std::nullopt;
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return address;
}

std::optional<IpNetwork> parse_cidr(std::string_view text) {
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const auto address = parse_ip_address(text.substr(0, slash));
  const std::string_view length_text = text.substr(slash + 1);
  if (!address || length_text.empty() || length_text.size() > 3) return std::nullopt;
  unsigned length = 0;
  const char* end = length_text.data() + length_text.size();
  const auto [stop, error] = std::from_chars(length_text.data(), end, length);
  if (error != std::errc{} || stop != end) return std::nullopt;
  return IpNetwork::make(*address, length);
}

std::optional<boost::asio::ip::udp::endpoint> parse_socket_address(std::string_view text) {
  boost::system::error_code ec;
  // Brackets mark IPv6, whose own colons would otherwise hide where the port starts. The closing
  // bracket must be followed directly by ":".
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return std::nullopt;
    const std::string_view host = text.substr(1, close - 1);
    if (host.find('%') != std::string_view::npos) return std::nullopt;
    const boost::asio::ip::address_v6 address =
        boost::asio::ip::make_address_v6(std::string(host), ec);
    const auto port = parse_port(text.substr(close + 2));
    if (ec || !port) return std::nullopt;
    return boost::asio::ip::udp::endpoint(address, *port);
  }
  // Without brackets the first colon ends the host, which must be IPv4. A bare "::1:80" therefore
  // fails, as its host part is empty.
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const boost::asio::ip::address_v4 address =
      boost::asio::ip::make_address_v4(std::string(text.substr(0, colon)), ec);
  const auto port = parse_port(text.substr(colon + 1));
  if (ec || !port) return std::nullopt;
  return boost::asio::ip::udp::endpoint(address, *port);
}

std::string socket_address_text(const boost::asio::ip::udp::endpoint& endpoint) {
  if (endpoint.address().is_v6())
    return "[" + endpoint.address().to_string() + "]:" + std::to_string(endpoint.port());
  return endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
}

bool usable_own_address(const boost::asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return usable_own_address(
        boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6()));
  }
  if (address.is_v4()) {
    const auto v4 = address.to_v4();
    const auto bytes = v4.to_bytes();
    const bool link_local = bytes[0] == 169 && bytes[1] == 254;
    return !v4.is_loopback() && !v4.is_unspecified() && !v4.is_multicast() && !link_local &&
           v4 != boost::asio::ip::address_v4::broadcast();
  }
  const auto v6 = address.to_v6();
  return !v6.is_loopback() && !v6.is_unspecified() && !v6.is_multicast() && !v6.is_link_local();
}

}  // namespace tarnwick_core
