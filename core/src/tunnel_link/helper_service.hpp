// The tunnel helper's side of the socket pair: it reads the program's requests, runs the
// tunnel (start, stop, status, the watchdog's restarts) and answers; when the program closes
// its end (it quit or crashed), it takes the tunnel down, so no tunnel outlives its owner.
//
// A record it cannot read, or one too long, is answered with an error under id 0 and changes
// nothing; the service goes on reading.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "tunnel/app_state.hpp"
#include "tunnel/start.hpp"
#include "tunnel_link/event_sender.hpp"
#include "tunnel_link/messages.hpp"
#include "tunnel_link/record_socket.hpp"

namespace tarnwick_core::tunnel_link {

// Requests handled at the same time; one more is refused.
inline constexpr int kMaxInFlight = 8;
// How long an answer waits for room in the socket before the program counts as gone.
inline constexpr std::chrono::seconds kSendDeadline{10};
// How often events that did not fit in the socket are tried again.
inline constexpr std::chrono::seconds kEventRetry{1};

struct ServiceEnv {
  tunnel::TunnelEnv tunnel;  // every start and stop, and the watchdog's restarts
  bool watchdog = true;      // off in tests that drive starts and stops by hand
  // The sender of the helper's events on the served socket, shared with its log sink; the
  // service makes one when none is given.
  std::shared_ptr<EventSender> events;
  // The folder of the journals of host changes (tunnel/host_journal.hpp), checked by the
  // caller; empty: no journal is kept and none is undone.
  std::filesystem::path journal_dir;
};

// Serves `fd`, a SOCK_SEQPACKET socket, until its other end closes; then stops the tunnel.
// Before it reads the first request it undoes what ended helpers' journals in `journal_dir`
// still hold, and then keeps a journal of its own there. Does not close `fd`.
boost::asio::awaitable<void> serve(int fd, AppState& state, ServiceEnv env);

}  // namespace tarnwick_core::tunnel_link
