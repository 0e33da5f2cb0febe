/*
 * Writes events to a socket without blocking and keeps a bounded backlog of what it refused. Each
 * send flushes that backlog first, then tries the new record; one that cannot go replaces its
 * kind's held record or raises the drop count. One mutex covers the whole sequence, so threads
 * cannot interleave.
 */
#include "tunnel_link/event_sender.hpp"

#include <sys/socket.h>

#include <cerrno>

#include <fmt/format.h>

namespace tarnwick_core::tunnel_link {

namespace {

// The slot of a state event; none for a log line or an answer.
std::optional<std::size_t> state_slot(HelperMessage::Kind kind) {
  // Each index must stay below the size of `held_`, which is 3.
  switch (kind) {
    case HelperMessage::Kind::kControl:
      return 0;
    case HelperMessage::Kind::kServerVersion:
      return 1;
    case HelperMessage::Kind::kLoginExpiry:
      return 2;
    default:
      return std::nullopt;
  }
}

}  // namespace

std::string dropped_lines_line(std::uint64_t count) {
  return fmt::format(
      "[tarnwick] tunnel helper: {} log line{} dropped - the program did not take them in time",
      count, count == 1 ? " was" : "s were");
}

bool EventSender::try_send(const std::string& record) const {
  for (;;) {
    // A closed peer gives an error here instead of SIGPIPE; only EINTR is retried.
    if (::send(fd_, record.data(), record.size(), MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) return true;
    if (errno != EINTR) return false;
  }
}

bool EventSender::flush_locked() {
  if (dropped_lines_ > 0) {
    HelperMessage note;
    note.kind = HelperMessage::Kind::kLog;
    note.text = dropped_lines_line(dropped_lines_);
    if (!try_send(write_helper_message(note))) return false;
    // Cleared only after the note went out, so a failed attempt keeps the count.
    dropped_lines_ = 0;
  }
  for (std::optional<std::string>& held : held_) {
    if (!held) continue;
    if (!try_send(*held)) return false;
    held.reset();
  }
  return true;
}

bool EventSender::flush() {
  std::lock_guard lock(mutex_);
  return flush_locked();
}

void EventSender::send(const HelperMessage& event) {
  std::string record = write_helper_message(event);
  std::lock_guard lock(mutex_);
  const bool clear = flush_locked();
  // With a backlog left, the record is not tried, since it would overtake older news.
  if (clear && try_send(record)) return;
  if (const std::optional<std::size_t> slot = state_slot(event.kind)) {
    held_[*slot] = std::move(record);
  } else {
    ++dropped_lines_;
  }
}

}  // namespace tarnwick_core::tunnel_link
