// The start-up probe: run once by tunnel start, before any task reads the peer socket, so it
// reads the socket itself. Three attempts, each with a fresh nonce; a datagram that is not
// the server's answer to this attempt ends the attempt at once.
#pragma once

#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "nat_probe/probe_env.hpp"

namespace tarnwick_core::nat_probe {

// The public endpoint the server saw, or none (without a target, or when every attempt
// failed; the failures are logged). Never fails the caller.
boost::asio::awaitable<std::optional<boost::asio::ip::udp::endpoint>> startup_nat_probe(
    boost::asio::ip::udp::socket& socket, const std::optional<ProbeTarget>& target,
    const ProbeEnv& env = {});

}  // namespace tarnwick_core::nat_probe
