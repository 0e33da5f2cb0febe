// Finding the probe server's address for one peer socket: the system resolver, asynchronously,
// and the first address of the socket's own family.
#pragma once

#include <cstdint>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "util/result.hpp"

namespace tarnwick_core::nat_probe {

// Errors: "this socket has no local address ({})", "could not resolve {} ({})", and
// "{} resolved only to {}, and this socket is {} - none of them is reachable from it".
boost::asio::awaitable<Result<boost::asio::ip::udp::endpoint>> resolve_probe_server(
    boost::asio::ip::udp::socket& socket, std::string_view host, std::uint16_t port);

}  // namespace tarnwick_core::nat_probe
