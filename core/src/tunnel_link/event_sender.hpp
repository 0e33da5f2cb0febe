// The helper's events (log lines, the control connection's state, the server version, the
// sign-in expiry, a watchdog restart) go to the program without any wait: a program that stops
// reading must never hold up the thread that logs or the control loop. What does not fit in
// the socket is bounded, never lost without a word:
// - a log line is dropped and counted; the count goes out as a line of its own before
//   anything else that fits later;
// - a state event is held, the newest of each kind only (each carries the whole state), and
//   goes out before anything else that fits later.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "tunnel_link/messages.hpp"

namespace tarnwick_core::tunnel_link {

class EventSender {
 public:
  explicit EventSender(int fd) : fd_(fd) {}
  EventSender(const EventSender&) = delete;
  EventSender& operator=(const EventSender&) = delete;

  // Safe from any thread.
  void send(const HelperMessage& event);
  // Sends what waits (the count of dropped lines, the held state events), as far as the
  // socket takes it. True when nothing waits any longer.
  bool flush();

  int fd() const { return fd_; }

 private:
  bool flush_locked();
  bool try_send(const std::string& record) const;

  int fd_;
  std::mutex mutex_;
  std::uint64_t dropped_lines_ = 0;
  // By kind: control, server version, login expiry.
  std::array<std::optional<std::string>, 3> held_;
};

// The line that stands for `count` log lines the socket did not take.
std::string dropped_lines_line(std::uint64_t count);

}  // namespace tarnwick_core::tunnel_link
