// Raw relays of "tcp" and "udp" services: the port selects the service, bytes or datagrams
// pass unchanged to the resource. Each relay listens on all IPv4 addresses of its public port
// and binds once: a relay whose port is taken ends.
#pragma once

#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "config_agent/hosted_services.hpp"
#include "reverse_proxy/rules.hpp"
#include "reverse_proxy/state.hpp"

namespace tarnwick_core::reverse_proxy {

// Sessions of one UDP relay. A full relay makes room for a new source by ending the least
// recently active session of the address that holds the most.
inline constexpr std::size_t kUdpSessionCap = 256;
// Sessions of one source address (over all its ports): one host cannot take all the sessions
// by sending from many ports; its new source ends its own least recently active session.
inline constexpr std::size_t kUdpSessionsPerAddress = 16;

boost::asio::awaitable<void> run_raw_relay(HostedService service, std::uint16_t public_port,
                                           std::shared_ptr<SharedRules> rules,
                                           std::shared_ptr<const GatewayEnv> env);

// Unix time in milliseconds; 0 before 1970.
std::uint64_t unix_now_millis();

}  // namespace tarnwick_core::reverse_proxy
