// One TCP connection to a server that has several addresses, made the way a name with a dead
// address family must be connected to: the addresses are tried in the resolver's order with
// the two families taking turns, each next one started when the one before has not connected
// within a short delay (at once when it failed), the first to connect kept and the others
// closed, and everything within the caller's one limit. A server whose IPv6 route drops
// packets is then reached over IPv4 a quarter of a second later, instead of after the whole
// limit.
//
// At most kMostInFlight attempts connect at a time: the one before goes on while the next
// starts, and when the next is due with that many still connecting, the oldest of them is
// given up. A name with fifty addresses that drop every packet thus holds two sockets, not
// fifty, and its last address is still reached within the limit. The race holds no descriptor
// beyond its sockets, and its caller is told how many are open whenever that changes, so that
// they are counted where the caller counts descriptors.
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
// The most attempts that connect at the same time.
inline constexpr std::size_t kMostInFlight = 2;
// The addresses a failure's text lists; the rest are counted.
inline constexpr std::size_t kListedAttempts = 3;
// Why an attempt did not start when its caller had no room for another socket.
inline constexpr std::string_view kNoRoomText = "no descriptor to spare";

// The addresses in the order they are tried: the first address's family first, then the
// families in turn, each family in the order given.
std::vector<boost::asio::ip::address> interleave_families(
    const std::vector<boost::asio::ip::address>& addresses);

// One address that did not connect, and why ("Connection refused", "no answer": still
// connecting when the race ended).
struct FailedAttempt {
  boost::asio::ip::tcp::endpoint endpoint;
  std::string reason;
  // This host could not try it (out of descriptors or memory, or no room in the caller's
  // budget): the address itself is not at fault.
  bool local = false;
};

// Every address tried, in the order they were started.
struct RaceFailure {
  bool timed_out = false;  // the limit ran out before any address connected
  std::vector<FailedAttempt> attempts;

  // "ADDRESS:PORT: reason, ..." for the first kListedAttempts attempts, then "and N more";
  // empty when there was none.
  std::string addresses_text() const;
  // The failure as its caller tells it. Its headline names what failed: this host's own
  // failure when an attempt could not start for it (a descriptor limit is no time-out), else
  // `timed_out_text` when the limit ran out, else the one reason when a single address was
  // tried; the addresses follow in brackets when there were several. A failure of several
  // addresses that each answered is the list alone.
  std::string text(std::string_view timed_out_text) const;
};

using RaceResult = std::variant<boost::asio::ip::tcp::socket, RaceFailure>;

struct RaceOptions {
  runtime::Clock* clock = nullptr;  // the system's when null
  std::chrono::milliseconds attempt_delay = kAttemptDelay;
  // Told of each attempt as it starts (tests watch the order here).
  std::function<void(const boost::asio::ip::tcp::endpoint&)> on_attempt;
  // Told how many of the race's sockets are open each time that changes: asked before one
  // more opens (false: no room for it, and the attempt waits for one to close, or fails with
  // kNoRoomText when none is open), told after one closed. When the race returns a socket the
  // last count told is 1, the winner's, which is the caller's from then on; else 0.
  std::function<bool(std::size_t open)> on_sockets;
};

// Connects to `port` on the first of `addresses` that answers, racing them as above, within
// `limit`. The socket is on the calling coroutine's executor. Throws operation_aborted when the
// caller is cancelled, with every socket closed.
boost::asio::awaitable<RaceResult> race_connect(std::vector<boost::asio::ip::address> addresses,
                                                std::uint16_t port, std::chrono::milliseconds limit,
                                                RaceOptions options = {});

}  // namespace tarnwick_core::connect
