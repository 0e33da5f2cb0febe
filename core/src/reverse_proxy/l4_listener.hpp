// The TLS pass-through listener: reads the visitor's ClientHello, picks the service by the
// first label of its server name, and splices the connection to the service's resource
// without decrypting it. The device never answers on the TLS layer itself.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "reverse_proxy/connection_table.hpp"
#include "reverse_proxy/state.hpp"

namespace tarnwick_core::reverse_proxy {

inline constexpr std::size_t kHelloCap = 16384;
inline constexpr std::size_t kHelloReadSize = 4096;

boost::asio::awaitable<void> run_l4_listener(boost::asio::ip::tcp::endpoint address,
                                             GatewayHandle state);

// `ticket`: the connection's place among the listener's (none for a connection of no
// listener).
boost::asio::awaitable<void> serve_l4_connection(boost::asio::ip::tcp::socket socket,
                                                 boost::asio::ip::tcp::endpoint peer,
                                                 GatewayHandle state,
                                                 ConnectionTable::Ticket ticket = {});

}  // namespace tarnwick_core::reverse_proxy
