// The NAT probe server's reply datagram: a JSON object tagged "probe_reply" that tells the
// device its public UDP address. The receive task reads it off the peer socket and hands it
// to the re-probe.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/ip/udp.hpp>

#include "util/result.hpp"

namespace tarnwick_core::nat_probe {

struct ProbeReply {
  std::string nonce;
  std::string your_addr;
};

// The reply, or why the bytes are not one (not JSON, a missing or repeated key, another type).
Result<ProbeReply> decode_probe_reply(std::span<const std::uint8_t> bytes);

// "1.2.3.4:5" or "[::1]:5"; none for anything else.
std::optional<boost::asio::ip::udp::endpoint> parse_socket_address(std::string_view text);

}  // namespace tarnwick_core::nat_probe
