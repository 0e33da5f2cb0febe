// The NAT probe's datagrams. A request is one compact JSON object {"type":"probe","nonce":N}
// sent from the peer socket to the coordination server's probe port; the reply is a JSON
// object tagged by "type" whose only kind is "probe_reply", carrying the nonce back and the
// UDP source address the server saw. Replies are read by the strict record rules.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "json/record_reader.hpp"
#include "util/ip_network.hpp"
#include "util/result.hpp"

namespace tarnwick_core::nat_probe {

struct StunRequest {
  static constexpr std::string_view kType = "probe";
  std::string nonce;  // a random u64 in decimal
};

struct ProbeReply {
  static constexpr std::string_view kTag = "probe_reply";
  std::string nonce;
  std::string your_addr;  // socket-address text, IPv6 in brackets

  bool operator==(const ProbeReply&) const = default;
};

using StunReply = std::variant<ProbeReply>;

// {"type":"probe","nonce":"<nonce>"}, the nonce escaped as any JSON string.
std::string encode_probe_request(std::string_view nonce);

// Keys in any order, unknown keys skipped; a missing field, a repeated key, a tag other than
// "probe_reply" or text that is not JSON fails with the reader's error.
Result<StunReply> decode_probe_reply(std::span<const std::uint8_t> bytes);
Result<StunReply> decode_probe_reply(std::string_view text);

// A random u64 from a per-thread buffer filled by the OS random source: nonces must not be
// guessable by a stranger who wants to plant a false public address.
std::uint64_t random_u64();
// Decimal digits, no sign, no leading zeros.
std::string decimal_string(std::uint64_t n);

// "[a, b, c]" of socket-address texts.
std::string socket_address_list(const std::vector<boost::asio::ip::udp::endpoint>& endpoints);

// One reply as the inbound receiver hands it to the re-probe. The source is kept so that the
// re-probe can accept only what came from the probe server itself.
struct ProbeReplyEntry {
  std::string nonce;
  boost::asio::ip::udp::endpoint reported;
  boost::asio::ip::udp::endpoint from;
};

// For the inbound receiver: a datagram that starts with "{" and reads as a reply with a
// parsable address, as the entry to queue; none otherwise (the datagram is something else).
std::optional<ProbeReplyEntry> probe_reply_entry(std::span<const std::uint8_t> datagram,
                                                 const boost::asio::ip::udp::endpoint& from);

}  // namespace tarnwick_core::nat_probe

template <>
inline constexpr auto tarnwick_core::json::record_fields<tarnwick_core::nat_probe::ProbeReply> =
    std::tuple{
        json::required("nonce", &nat_probe::ProbeReply::nonce),
        json::required("your_addr", &nat_probe::ProbeReply::your_addr),
    };
