#include "util/ip_network.hpp"

#include <algorithm>
#include <array>
#include <bit>

namespace tarnwick_core {

namespace {

// Both families as their bytes in network order, so one comparison serves both.
struct AddressBytes {
  std::array<std::uint8_t, 16> bytes{};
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

std::optional<IpNetwork> IpNetwork::make(const boost::asio::ip::address& address,
                                         unsigned prefix_length) {
  const unsigned limit = address.is_v4() ? 32 : 128;
  if (prefix_length > limit) return std::nullopt;
  return IpNetwork(address, static_cast<std::uint8_t>(prefix_length));
}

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

}  // namespace tarnwick_core
