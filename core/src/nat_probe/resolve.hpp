// Finding the probe server's address for one peer socket: the program's resolver within a
// limit (resolver/resolver.hpp), and the first address of the socket's own family.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "util/result.hpp"

namespace tarnwick_core::nat_probe {

// How long a lookup of the probe server's name may take, as long as the control channel gives
// its own lookup of the same server: a name server that never answers holds neither the
// tunnel's start nor a re-probe past it.
inline constexpr std::chrono::milliseconds kProbeLookupLimit{10'000};

// Errors: "this socket has no local address ({})", "could not resolve {} ({})" (with the
// resolver's text: "no name server answered in time" when the limit ran out), and "{} resolved only
// to {}, and this socket is {} - none of them is reachable from it".
boost::asio::awaitable<Result<boost::asio::ip::udp::endpoint>> resolve_probe_server(
    boost::asio::ip::udp::socket& socket, std::string_view host, std::uint16_t port,
    std::chrono::milliseconds limit = kProbeLookupLimit);

}  // namespace tarnwick_core::nat_probe
