/*
 * Builds this device's ICE candidates and turns candidates into SDP text and back. The two make
 * functions screen the address first, then fill in priority and foundation, so a candidate they
 * return lacks only its ufrag. The parser takes priority and foundation as the text gives them
 * rather than computing them. Bad input comes back as a failed Result with a text, and nothing
 * here keeps state between calls.
 */
#include "ice/candidate.hpp"

#include <charconv>
#include <vector>

#include <fmt/format.h>

namespace tarnwick_core::ice {

namespace ip = boost::asio::ip;

// The words are the ones parse_candidate_sdp matches after typ, so a change here must be made
// there too or this agent's own text stops parsing.
std::string_view candidate_type_name(CandidateType type) {
  switch (type) {
    case CandidateType::host:
      return "host";
    case CandidateType::server_reflexive:
      return "srflx";
    case CandidateType::peer_reflexive:
      return "prflx";
    case CandidateType::relayed:
      return "relay";
  }
  return "host";
}

namespace {

std::uint32_t type_preference(CandidateType type) {
  switch (type) {
    case CandidateType::host:
      return 126;
    case CandidateType::peer_reflexive:
      return 110;
    case CandidateType::server_reflexive:
      return 100;
    case CandidateType::relayed:
      return 0;
  }
  return 0;
}

bool usable(const ip::address& a) {
  if (a.is_v4()) {
    const auto v4 = a.to_v4();
    const auto b = v4.to_bytes();
    if (v4.is_unspecified() || v4 == ip::address_v4::broadcast()) return false;
    if ((b[0] & 0xF0) == 0xE0) return false;       // 224.0.0.0/4
    if (b[0] == 169 && b[1] == 254) return false;  // 169.254.0.0/16
    return true;
  }
  const auto v6 = a.to_v6();
  if (v6.is_v4_mapped()) return usable(ip::make_address_v4(ip::v4_mapped, v6));
  return !v6.is_unspecified() && !v6.is_multicast();
}

// Our IPv6 addresses are plain (no zone) by the time they get here.
std::string address_text(const ip::address& a) {
  return a.to_string();
}

}  // namespace

// The type sits in the top byte, so it outweighs the address family, which only decides between
// candidates of one type. A host on IPv4 gets 126 * 2^24 + 65535 * 256 + 255 = 2130706431, the
// same on IPv6 gets 256 less, and a server-reflexive IPv4 candidate gets 1694498815.
std::uint32_t candidate_priority(CandidateType type, const ip::address& address) {
  const std::uint32_t local_preference = address.is_v4() ? 65535 : 65534;
  return (type_preference(type) << 24) + (local_preference << 8) + (256 - 1);
}

// The port is left out, so two host candidates on one address share a foundation. The decimal text
// has at most 10 digits, within the 32 characters the parser allows.
std::string candidate_foundation(CandidateType type, const ip::address& base) {
  // FNV-1a over the type and the base address: stable across runs, short in SDP.
  std::uint32_t h = 2166136261u;
  const auto mix = [&h](std::uint8_t byte) {
    h ^= byte;
    h *= 16777619u;
  };
  mix(static_cast<std::uint8_t>(type));
  if (base.is_v4()) {
    for (auto b : base.to_v4().to_bytes()) mix(b);
  } else {
    for (auto b : base.to_v6().to_bytes()) mix(b);
  }
  return std::to_string(h);
}

Result<Candidate> make_host_candidate(const ip::udp::endpoint& address) {
  if (!usable(address.address())) return fail("invalid ip {}", address_text(address.address()));
  Candidate c;
  c.type = CandidateType::host;
  c.address = address;
  c.priority = candidate_priority(c.type, address.address());
  c.foundation = candidate_foundation(c.type, address.address());
  return c;
}

Result<Candidate> make_server_reflexive_candidate(const ip::udp::endpoint& address,
                                                  const ip::udp::endpoint& base) {
  if (address.address().is_v4() != base.address().is_v4())
    return fail("addr and base are different IP versions");
  if (!usable(address.address())) return fail("invalid ip {}", address_text(address.address()));
  Candidate c;
  c.type = CandidateType::server_reflexive;
  c.address = address;
  c.related = base;
  c.priority = candidate_priority(c.type, address.address());
  // The foundation comes from the base, not the reflexive address, so candidates of this type with
  // one base address share it whatever address the server saw.
  c.foundation = candidate_foundation(c.type, base.address());
  return c;
}

std::string candidate_sdp(const Candidate& c) {
  std::string sdp =
      fmt::format("candidate:{} {} udp {} {} {} typ {}", c.foundation, c.component, c.priority,
                  address_text(c.address.address()), c.address.port(), candidate_type_name(c.type));
  if (c.related) {
    sdp += fmt::format(" raddr {} rport {}", address_text(c.related->address()), c.related->port());
  }
  if (c.ufrag) sdp += fmt::format(" ufrag {}", *c.ufrag);
  return sdp;
}

namespace {

// Runs of spaces count as one separator and yield no empty items: "a  b " gives a and b. The items
// are views into text, which must outlive them.
std::vector<std::string_view> split_spaces(std::string_view text) {
  std::vector<std::string_view> items;
  std::size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && text[at] == ' ') ++at;
    const std::size_t end = text.find(' ', at);
    const std::size_t stop = end == std::string_view::npos ? text.size() : end;
    if (stop > at) items.push_back(text.substr(at, stop - at));
    at = stop;
  }
  return items;
}

// The whole text must be the number: 12x, an empty text and a value too large for T, such as 70000
// for a 16-bit port, all give none.
template <class T>
std::optional<T> number(std::string_view text) {
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool equal_no_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::optional<ip::address> parse_address(std::string_view text) {
  boost::system::error_code ec;
  const auto a = ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  // A zone index has meaning only on the device that assigned it, so an address such as fe80::1%3
  // is of no use in a candidate from elsewhere.
  if (a.is_v6() && a.to_v6().scope_id() != 0) return std::nullopt;
  return a;
}

}  // namespace

Result<Candidate> parse_candidate_sdp(std::string_view text) {
  if (text.size() > 1024) return fail("candidate text is too long");
  if (text.starts_with("a=")) text.remove_prefix(2);
  if (text.starts_with("candidate:")) text.remove_prefix(10);
  const auto items = split_spaces(text);
  // Items 0 to 7 are read by index below, so this count has to be checked first.
  if (items.size() < 8) return fail("candidate has too few fields");
  Candidate c;
  c.foundation = std::string(items[0]);
  if (c.foundation.size() > 32) return fail("candidate foundation is too long");
  const auto component = number<std::uint16_t>(items[1]);
  if (!component || *component != 1) return fail("candidate component {} is not 1", items[1]);
  c.component = *component;
  if (!equal_no_case(items[2], "udp")) return fail("candidate transport {} is not UDP", items[2]);
  const auto priority = number<std::uint32_t>(items[3]);
  if (!priority || *priority == 0) return fail("candidate priority {} is invalid", items[3]);
  c.priority = *priority;
  const auto address = parse_address(items[4]);
  if (!address) return fail("candidate address {} is invalid", items[4]);
  const auto port = number<std::uint16_t>(items[5]);
  if (!port || *port == 0) return fail("candidate port {} is invalid", items[5]);
  c.address = ip::udp::endpoint(*address, *port);
  if (items[6] != "typ") return fail("candidate has no typ");
  if (items[7] == "host") {
    c.type = CandidateType::host;
  } else if (items[7] == "srflx") {
    c.type = CandidateType::server_reflexive;
  } else if (items[7] == "prflx") {
    c.type = CandidateType::peer_reflexive;
  } else if (items[7] == "relay") {
    c.type = CandidateType::relayed;
  } else {
    return fail("candidate type {} is unknown", items[7]);
  }
  // Gathered separately because the extensions may come in either order; they are joined into one
  // endpoint after the loop, and a repeated name keeps its last value.
  std::optional<ip::address> raddr;
  std::optional<std::uint16_t> rport;
  // Extensions come in name-value pairs.
  for (std::size_t i = 8; i + 1 < items.size(); i += 2) {
    const std::string_view name = items[i];
    const std::string_view value = items[i + 1];
    if (name == "raddr") {
      raddr = parse_address(value);
      if (!raddr) return fail("candidate raddr {} is invalid", value);
    } else if (name == "rport") {
      rport = number<std::uint16_t>(value);
      if (!rport) return fail("candidate rport {} is invalid", value);
    } else if (name == "ufrag") {
      if (value.size() > 256) return fail("candidate ufrag is too long");
      c.ufrag = std::string(value);
    }
  }
  // The loop stops before a name without a value, so it is caught here: nine items end in a lone
  // name, since (9 - 8) % 2 is 1.
  if ((items.size() - 8) % 2 != 0) return fail("candidate extension {} has no value", items.back());
  if (raddr.has_value() != rport.has_value()) return fail("candidate has raddr without rport");
  if (raddr) c.related = ip::udp::endpoint(*raddr, *rport);
  return c;
}

}  // namespace tarnwick_core::ice
