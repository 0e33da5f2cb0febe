// The admin client's lookups of server names, made here rather than by libcurl. libcurl starts
// a thread of its own for each transfer's lookup, and a transfer that gives up leaves that
// thread to wait for the system's resolver, counted against nothing: a page that refreshes
// every few seconds against a name whose name server never answers piled them up by the
// hundred. Here one lookup of a name runs at a time, on threads of a bounded budget; a call
// for a name whose lookup runs waits for that one, each call within its own limit.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "util/result.hpp"

namespace tarnwick_app::admin {

// The addresses of `host` (a name, not an address) for TCP port `port` (decimal), as
// tls::lookup_server_blocking finds them; nothing when `limit` ran out first.
boost::asio::awaitable<
    std::optional<tarnwick_core::Result<std::vector<boost::asio::ip::tcp::endpoint>>>>
look_up_server(std::string host, std::string port, std::chrono::milliseconds limit);

// How many lookups run now (each on a thread), the names whose callers gave up included.
std::size_t lookups_running();

}  // namespace tarnwick_app::admin
