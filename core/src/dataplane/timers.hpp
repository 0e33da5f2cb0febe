// The WireGuard timer task: calls every peer's session on a 250 ms clock so that handshake
// retries, keepalives and key rotation happen without traffic, and re-initiates the handshake
// of a peer silent for a minute, to every address the peer might be reachable at.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "dataplane/log_limiter.hpp"
#include "dataplane/peer_state.hpp"
#include "peer_socket/peer_socket.hpp"
#include "runtime/clock.hpp"

namespace tarnwick_core::dataplane {

inline constexpr std::chrono::milliseconds kTimerTick{250};
inline constexpr std::chrono::seconds kSilenceThreshold{60};
inline constexpr std::chrono::seconds kForcedHandshakeSpacing{30};

// The timer task's lines: with thousands of unreachable peers each retrying every few
// seconds, a line per retry, or even one per peer a minute, would be thousands of lines a
// minute. One line a minute per text (what was sent, or the silence that forced a handshake),
// the next telling how many were held back, whichever peers they were for.
using TimerLines = LogLimiter<std::string_view>;

// What the timer task keeps from round to round.
struct TimerRound {
  std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(2048);  // tick_timers results
  TimerLines lines;
};

// One round: the forced initiation check and the timer step for every peer of a snapshot.
boost::asio::awaitable<void> wg_timers_round(PeerTable& table, peer_socket::PeerSockets& sockets,
                                             runtime::Clock& clock, TimerRound& round);

// The task body; never returns by itself. The first round runs at once.
boost::asio::awaitable<void> run_wg_timers(std::shared_ptr<PeerTable> table,
                                           std::shared_ptr<peer_socket::PeerSockets> sockets,
                                           runtime::Clock& clock);

}  // namespace tarnwick_core::dataplane
