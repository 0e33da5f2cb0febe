// The tunnel helper's side of the socket pair: it reads the program's requests, runs the
// tunnel (start, stop, status, the watchdog's look at its health) and answers; when the
// program closes its end (it quit or crashed), it takes the tunnel down, so no tunnel outlives
// its owner. The watchdog itself runs in the program, which outlives any one helper.
//
// A record it cannot read, or one too long, is answered with an error under id 0 and changes
// nothing; the service goes on reading. It goes on reading while answers wait for the program
// to take them: a program that does not read loses answers past a bound (counted in a line),
// never the tunnel. A request past the deadline it carries is dropped unrun: the program has
// given up on it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "tunnel/app_state.hpp"
#include "tunnel/start.hpp"
#include "tunnel_link/event_sender.hpp"
#include "tunnel_link/messages.hpp"
#include "tunnel_link/record_socket.hpp"

namespace tarnwick_core::tunnel_link {

// Requests handled at the same time; one more is refused.
inline constexpr int kMaxInFlight = 8;
// Answers that wait for the program to read; one more is dropped and counted.
inline constexpr std::size_t kMaxWaitingAnswers = 32;
// How often events that did not fit in the socket are tried again.
inline constexpr std::chrono::seconds kEventRetry{1};

// The line that stands for `count` answers the program did not take.
std::string dropped_answers_line(std::uint64_t count);

struct ServiceEnv {
  tunnel::TunnelEnv tunnel;  // every start and stop
  // The sender of the helper's events on the served socket, shared with its log sink; the
  // service makes one when none is given.
  std::shared_ptr<EventSender> events;
  // The folder of the journals of host changes (tunnel/host_journal.hpp), checked by the
  // caller; empty: no journal is kept and none is undone.
  std::filesystem::path journal_dir;
  // Why there is no journal folder, when `journal_dir` is empty: the status carries it as the
  // journal's warning.
  std::optional<std::string> journal_trouble;
};

// The start of the status's journal warning: a crash would leave the host's changes behind.
inline constexpr std::string_view kJournalWarning = "crash clean-up is off: ";

// Serves `fd`, a SOCK_SEQPACKET socket, until its other end closes; then stops the tunnel.
// Before it reads the first request it undoes what ended helpers' journals in `journal_dir`
// still hold, and then keeps a journal of its own there. Does not close `fd`.
boost::asio::awaitable<void> serve(int fd, AppState& state, ServiceEnv env);

}  // namespace tarnwick_core::tunnel_link
