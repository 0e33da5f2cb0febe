// A loopback TCP listener that never says anything, for testing connection deadlines.
#pragma once

#include <cstdint>
#include <vector>

namespace tarnwick_test {

class SilentListener {
 public:
  // accepts: the kernel completes every TCP handshake and nobody ever reads or writes, so a
  //   TLS handshake or WebSocket upgrade waits for ever.
  // full: the accept queue is kept full, so the TCP connect itself never completes.
  enum class Mode { accepts, full };

  explicit SilentListener(Mode mode);
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  int listen_fd_ = -1;
  std::vector<int> fillers_;
  std::uint16_t port_ = 0;
};

// A TCP listener on 127.0.0.1 of the calling thread's namespace, on a port the system picks:
// its descriptor and sets `port`; -1 when none could be made.
int loopback_listener(int backlog, std::uint16_t& port);

// Each step of a connection, the listener that stalls it, and the step's name in the failure.
struct StalledStep {
  SilentListener::Mode mode;
  bool secure;  // the step comes only over TLS
  const char* step;
};
inline constexpr StalledStep kStalledSteps[] = {
    {SilentListener::Mode::full, false, "TCP connect"},
    {SilentListener::Mode::accepts, true, "TLS handshake"},
    {SilentListener::Mode::accepts, false, "WebSocket upgrade"},
};

}  // namespace tarnwick_test
