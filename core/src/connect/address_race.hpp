// One TCP connection to a server that has several addresses, made the way a name with a dead
// address family must be connected to: the addresses are tried in the resolver's order with
// the two families taking turns, each next one started when the one before has not connected
// within a short delay (at once when it failed), all of them racing, the first to connect
// kept and the others closed, and everything within the caller's one limit. A server whose
// IPv6 route drops packets is then reached over IPv4 a quarter of a second later, instead of
// after the whole limit.
//
// Nothing is left behind: every socket the race opened is closed when it ends, however it
// ends (a connection, a failure, the limit, or the caller's task cancelled or destroyed). Every
// socket is close-on-exec.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace tarnwick_core::runtime {
class Clock;
}

namespace tarnwick_core::connect {

// How long an attempt has to connect before the next address is tried beside it.
inline constexpr std::chrono::milliseconds kAttemptDelay{250};

// The addresses in the order they are tried: the first address's family first, then the
// families in turn, each family in the order given.
std::vector<boost::asio::ip::address> interleave_families(
    const std::vector<boost::asio::ip::address>& addresses);

// One address that did not connect, and why ("Connection refused", "no answer": still
// connecting when the race ended).
struct FailedAttempt {
  boost::asio::ip::tcp::endpoint endpoint;
  std::string reason;
};

// Every address tried, in the order they were started.
struct RaceFailure {
  bool timed_out = false;  // the limit ran out before any address connected
  std::vector<FailedAttempt> attempts;

  // "ADDRESS:PORT: reason, ..." for every attempt; empty when there was none.
  std::string addresses_text() const;
  // The failure as its caller tells it: `timed_out_text` when the limit ran out (with the
  // addresses in brackets when there were several), the one reason when a single address
  // was tried, else every address with its reason.
  std::string text(std::string_view timed_out_text) const;
};

using RaceResult = std::variant<boost::asio::ip::tcp::socket, RaceFailure>;

struct RaceOptions {
  runtime::Clock* clock = nullptr;  // the system's when null
  std::chrono::milliseconds attempt_delay = kAttemptDelay;
  // Told of each attempt as it starts (tests watch the order here).
  std::function<void(const boost::asio::ip::tcp::endpoint&)> on_attempt;
};

// Connects to `port` on the first of `addresses` that answers, racing them as above, within
// `limit`. The socket is on the calling coroutine's executor. Throws operation_aborted when the
// caller is cancelled, with every socket closed.
boost::asio::awaitable<RaceResult> race_connect(std::vector<boost::asio::ip::address> addresses,
                                                std::uint16_t port, std::chrono::milliseconds limit,
                                                RaceOptions options = {});

}  // namespace tarnwick_core::connect
