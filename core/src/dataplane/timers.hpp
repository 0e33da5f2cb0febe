// The WireGuard timer task: calls every peer's session on a 250 ms clock so that handshake
// retries, keepalives and key rotation happen without traffic, and re-initiates the handshake
// of a peer silent for a minute, to every address the peer might be reachable at.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "dataplane/peer_state.hpp"
#include "peer_socket/peer_socket.hpp"
#include "runtime/clock.hpp"

namespace tarnwick_core::dataplane {

inline constexpr std::chrono::milliseconds kTimerTick{250};
inline constexpr std::chrono::seconds kSilenceThreshold{60};
inline constexpr std::chrono::seconds kForcedHandshakeSpacing{30};

// One round: the forced initiation check and the timer step for every peer of a snapshot.
// `buffer` (2048 bytes) takes every tick_timers result.
boost::asio::awaitable<void> wg_timers_round(PeerTable& table, peer_socket::PeerSockets& sockets,
                                             runtime::Clock& clock,
                                             std::vector<std::uint8_t>& buffer);

// The task body; never returns by itself. The first round runs at once.
boost::asio::awaitable<void> run_wg_timers(std::shared_ptr<PeerTable> table,
                                           std::shared_ptr<peer_socket::PeerSockets> sockets,
                                           runtime::Clock& clock);

}  // namespace tarnwick_core::dataplane
