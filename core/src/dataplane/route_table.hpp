// The longest-prefix table that picks the peer for an outgoing packet: separate IPv4 and
// IPv6 halves, each mapping prefixes to a value (the routing peer's key).
//
// A prefix is identified by its network: host bits of the address are ignored, so
// 10.1.2.3/24 and 10.1.2.0/24 name the same entry, and any address with length 0 names the
// default route. Entering a prefix that is there already replaces its value.
//
// Each half keeps one hash map per prefix length plus the list of lengths in use, longest
// first; a lookup masks the address once per length in use and stops at the first hit. It
// allocates nothing. Not synchronised: the tunnel keeps the table under its own lock.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <unordered_map>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace tarnwick_core::dataplane {

namespace detail {

struct Ipv6Bits {
  std::uint64_t high = 0;
  std::uint64_t low = 0;
  friend bool operator==(const Ipv6Bits&, const Ipv6Bits&) = default;
};

inline std::uint64_t mix64(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

struct BitsHash {
  std::size_t operator()(std::uint32_t v) const { return mix64(v); }
  std::size_t operator()(const Ipv6Bits& v) const { return mix64(v.high ^ mix64(v.low)); }
};

inline std::uint32_t to_bits(const boost::asio::ip::address_v4& a) {
  return a.to_uint();
}
Ipv6Bits to_bits(const boost::asio::ip::address_v6& a);
boost::asio::ip::address_v4 from_bits(std::uint32_t bits);
boost::asio::ip::address_v6 from_bits(const Ipv6Bits& bits);

inline std::uint32_t mask(std::uint32_t bits, unsigned length) {
  return length == 0 ? 0 : bits & (~std::uint32_t{0} << (32 - length));
}
inline Ipv6Bits mask(const Ipv6Bits& bits, unsigned length) {
  if (length == 0) return {};
  if (length <= 64) return {bits.high & (~std::uint64_t{0} << (64 - length)), 0};
  if (length == 128) return bits;
  return {bits.high, bits.low & (~std::uint64_t{0} << (128 - length))};
}

// One address family: Bits is the address as an integer, Width its number of bits.
template <class Bits, unsigned Width, class V>
class PrefixHalf {
 public:
  bool insert(const Bits& network, unsigned length, V value) {
    if (length > Width) return false;
    auto& map = by_length_[length];
    if (map.empty()) {
      lengths_.insert(std::upper_bound(lengths_.begin(), lengths_.end(), length, std::greater<>()),
                      static_cast<std::uint8_t>(length));
    }
    map.insert_or_assign(mask(network, length), std::move(value));
    return true;
  }

  std::optional<V> remove(const Bits& network, unsigned length) {
    if (length > Width) return std::nullopt;
    auto& map = by_length_[length];
    auto it = map.find(mask(network, length));
    if (it == map.end()) return std::nullopt;
    std::optional<V> removed(std::move(it->second));
    map.erase(it);
    if (map.empty()) std::erase(lengths_, static_cast<std::uint8_t>(length));
    return removed;
  }

  const V* find(const Bits& network, unsigned length) const {
    if (length > Width) return nullptr;
    const auto& map = by_length_[length];
    auto it = map.find(mask(network, length));
    return it == map.end() ? nullptr : &it->second;
  }

  // The value of the longest prefix containing `address`, and that prefix's length.
  const V* longest_match(const Bits& address, unsigned* matched_length) const {
    for (const std::uint8_t length : lengths_) {
      const auto& map = by_length_[length];
      auto it = map.find(mask(address, length));
      if (it != map.end()) {
        if (matched_length != nullptr) *matched_length = length;
        return &it->second;
      }
    }
    return nullptr;
  }

  std::size_t size() const {
    std::size_t n = 0;
    for (const std::uint8_t length : lengths_) n += by_length_[length].size();
    return n;
  }

  void clear() {
    for (const std::uint8_t length : lengths_) by_length_[length].clear();
    lengths_.clear();
  }

  // Calls f(network bits, length, value) for every entry, longest prefixes first.
  template <class F>
  void for_each(F&& f) const {
    for (const std::uint8_t length : lengths_) {
      for (const auto& [network, value] : by_length_[length]) f(network, length, value);
    }
  }

 private:
  std::array<std::unordered_map<Bits, V, BitsHash>, Width + 1> by_length_;
  std::vector<std::uint8_t> lengths_;  // in use, longest first
};

}  // namespace detail

template <class V>
class RouteTable {
 public:
  using address = boost::asio::ip::address;

  struct Match {
    const V* value;
    std::uint8_t length;  // of the matching prefix
  };

  // False, and nothing changes, when `length` exceeds the width of the address's family.
  bool insert(const address& network, unsigned length, V value) {
    if (network.is_v4())
      return v4_.insert(detail::to_bits(network.to_v4()), length, std::move(value));
    return v6_.insert(detail::to_bits(network.to_v6()), length, std::move(value));
  }

  // Removes the entry of exactly this prefix; returns its value when there was one.
  std::optional<V> remove(const address& network, unsigned length) {
    if (network.is_v4()) return v4_.remove(detail::to_bits(network.to_v4()), length);
    return v6_.remove(detail::to_bits(network.to_v6()), length);
  }

  // The value entered for exactly this prefix, if any.
  const V* find(const address& network, unsigned length) const {
    if (network.is_v4()) return v4_.find(detail::to_bits(network.to_v4()), length);
    return v6_.find(detail::to_bits(network.to_v6()), length);
  }

  // The longest prefix of the address's own family that contains it. An IPv4-mapped IPv6
  // address is an IPv6 address here.
  std::optional<Match> lookup_match(const address& destination) const {
    unsigned length = 0;
    const V* value = destination.is_v4()
                         ? v4_.longest_match(detail::to_bits(destination.to_v4()), &length)
                         : v6_.longest_match(detail::to_bits(destination.to_v6()), &length);
    if (value == nullptr) return std::nullopt;
    return Match{value, static_cast<std::uint8_t>(length)};
  }
  const V* lookup(const address& destination) const {
    const auto match = lookup_match(destination);
    return match ? match->value : nullptr;
  }
  const V* lookup(const boost::asio::ip::address_v4& destination) const {
    return v4_.longest_match(detail::to_bits(destination), nullptr);
  }
  const V* lookup(const boost::asio::ip::address_v6& destination) const {
    return v6_.longest_match(detail::to_bits(destination), nullptr);
  }

  std::size_t size() const { return v4_.size() + v6_.size(); }
  bool empty() const { return size() == 0; }
  void clear() {
    v4_.clear();
    v6_.clear();
  }

  // Calls f(network address with host bits cleared, length, value) for every entry.
  template <class F>
  void for_each(F&& f) const {
    v4_.for_each([&](std::uint32_t bits, unsigned length, const V& value) {
      f(address(detail::from_bits(bits)), length, value);
    });
    v6_.for_each([&](const detail::Ipv6Bits& bits, unsigned length, const V& value) {
      f(address(detail::from_bits(bits)), length, value);
    });
  }

 private:
  detail::PrefixHalf<std::uint32_t, 32, V> v4_;
  detail::PrefixHalf<detail::Ipv6Bits, 128, V> v6_;
};

}  // namespace tarnwick_core::dataplane
