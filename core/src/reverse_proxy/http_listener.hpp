// The HTTP listener of the gateway: accepts the deployment gateway's connections and serves
// HTTP/1.0 and HTTP/1.1 on them, each request through handle_gateway_request. The only
// place that speaks HTTP on the wire (server and client side).
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "reverse_proxy/basic_auth.hpp"
#include "reverse_proxy/connection_table.hpp"
#include "reverse_proxy/state.hpp"

namespace tarnwick_core::reverse_proxy {

// Binds (retrying), makes the listener's credential cache, and accepts until aborted.
boost::asio::awaitable<void> run_http_listener(boost::asio::ip::tcp::endpoint address,
                                               GatewayHandle state);

// Serves one accepted connection until it closes, fails or stays idle too long. `ticket` is
// its place among the listener's connections (none for a connection of no listener).
boost::asio::awaitable<void> serve_http_connection(boost::asio::ip::tcp::socket socket,
                                                   boost::asio::ip::tcp::endpoint peer,
                                                   GatewayHandle state,
                                                   std::shared_ptr<CredentialCache> cache,
                                                   ConnectionTable::Ticket ticket = {});

}  // namespace tarnwick_core::reverse_proxy
