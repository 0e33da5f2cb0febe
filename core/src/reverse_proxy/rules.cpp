/*
 * Decides from a service's rule list whether a client address may use it. The list is gone through
 * for allow rules first and then for deny rules, and each test parses the rule's text afresh into
 * 32-bit values. Nothing is cached or shared between calls.
 */
#include "reverse_proxy/rules.hpp"

#include <cstdint>
#include <optional>

namespace tarnwick_core::reverse_proxy {

namespace ip = boost::asio::ip;

namespace {

// A decimal number without sign or leading zeros, at most `max`.
std::optional<std::uint32_t> parse_decimal(std::string_view text, std::uint32_t max) {
  // Three digits at most keep the value below 1000, so the sum cannot overflow.
  if (text.empty() || text.size() > 3) return std::nullopt;
  if (text.size() > 1 && text.front() == '0') return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (value > max) return std::nullopt;
  return value;
}

std::optional<std::uint32_t> parse_dotted_quad(std::string_view text) {
  std::uint32_t address = 0;
  for (int part = 0; part < 4; ++part) {
    const std::size_t dot = text.find('.');
    const bool last = part == 3;
    // The first three parts need a dot after them and the fourth none: "10.0.0" and "10.0.0.0.0"
    // both fail here.
    if (last != (dot == std::string_view::npos)) return std::nullopt;
    auto octet = parse_decimal(text.substr(0, dot), 255);
    if (!octet) return std::nullopt;
    address = (address << 8) | *octet;
    if (!last) text.remove_prefix(dot + 1);
  }
  return address;
}

}  // namespace

bool ipv4_cidr_contains(std::string_view cidr, const ip::address_v4& address) {
  const std::size_t slash = cidr.find('/');
  if (slash == std::string_view::npos) return false;
  const auto network = parse_dotted_quad(cidr.substr(0, slash));
  const auto prefix = parse_decimal(cidr.substr(slash + 1), 32);
  if (!network || !prefix) return false;
  // Shifting 32 bits by 32 is undefined, so /0 is handled apart; /24 shifts by 8 and gives
  // 0xFFFFFF00.
  const std::uint32_t mask = *prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - *prefix);
  if ((*network & ~mask) != 0) return false;
  return (address.to_uint() & mask) == *network;
}

Access check_service_access(std::span<const ServiceIpRule> rules, const ip::address& client) {
  if (!client.is_v4()) return rules.empty() ? Access::allowed : Access::refused;
  const ip::address_v4 v4 = client.to_v4();
  bool has_allow = false;
  bool allowed = false;
  for (const auto& rule : rules) {
    if (rule.rule_type != "allow") continue;
    // Set before the network is tested: an allow rule with invalid text still shuts out everyone
    // no other allow rule admits.
    has_allow = true;
    if (ipv4_cidr_contains(rule.cidr, v4)) {
      allowed = true;
      break;
    }
  }
  if (has_allow && !allowed) return Access::refused;
  for (const auto& rule : rules) {
    if (rule.rule_type == "deny" && ipv4_cidr_contains(rule.cidr, v4)) return Access::refused;
  }
  return Access::allowed;
}

}  // namespace tarnwick_core::reverse_proxy
