// Finding the addresses of a server, or of a resource the gateway forwards to, for a
// connection without letting a name server that never answers hold anything but the lookup
// itself. Asio's resolver runs every lookup of an
// io_context on one private thread: such a name server would hold that lookup, and every
// later one of the same context, until the system's resolver gives up (half a minute and
// more), and cancelling it frees nothing. Here each lookup runs on a thread of its own and its
// caller waits at most its limit; a lookup left behind ends on its thread when the resolver
// gives up, and its answer is dropped.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "runtime/blocking_pool.hpp"
#include "util/result.hpp"

namespace tarnwick_core::tls {

// The addresses to try, in the resolver's order, for a TCP connection to `host` on `port`
// (decimal). An address is its own answer at once; a name goes to the system's resolver
// (hosts file, nsswitch, DNS) for every family, as Asio's resolver asks. Nothing when `limit`
// ran out first. Errors: "invalid port {}", and the resolver's own texts ("Host not found
// (authoritative)" for a name that does not exist). The lookup's thread counts against
// `threads`, its kind's budget.
boost::asio::awaitable<std::optional<Result<std::vector<boost::asio::ip::tcp::endpoint>>>>
lookup_server(std::string host, std::string port, std::chrono::milliseconds limit,
              runtime::detail::ThreadBudget& threads = runtime::general_own_threads());

// The same lookup of a name (the port given in decimal), made on the calling thread, which it
// holds until the system's resolver answers or gives up: for callers that give each lookup a
// thread of its own and keep the time themselves.
Result<std::vector<boost::asio::ip::tcp::endpoint>> lookup_server_blocking(const std::string& host,
                                                                           const std::string& port);

}  // namespace tarnwick_core::tls
