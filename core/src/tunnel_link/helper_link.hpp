// The desktop program's side of the socket pair: it starts the tunnel helper when a tunnel is
// to start, sends it requests and puts together their answers, and takes in its events (log
// lines into the program's log, the control connection's state into the program's status
// slots, a restart by the watchdog to the program's hook).
//
// A helper that ends (crashed, killed) fails the requests it owed; the next start starts a
// new one. Stop and status do not start a helper: without one no tunnel runs.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "config/app_settings.hpp"
#include "config/tunnel_config.hpp"
#include "tunnel_link/messages.hpp"
#include "util/result.hpp"

namespace tarnwick_core::tunnel_link {

// The group whose members may run the installed helper.
inline constexpr std::string_view kHelperGroup = "tarnwick";

// How long the program waits for an answer: a start may probe and retry binds for a while.
inline constexpr std::chrono::seconds kStartDeadline{120};
inline constexpr std::chrono::seconds kRequestDeadline{30};

// The program's end of a fresh socket pair whose other end a helper serves; the error names
// why none could be had.
using HelperConnector = std::function<Result<int>()>;

// Starts the helper program at `path` with the other end of a new socket pair as its
// descriptor 3 and nothing else open, and no environment but TARNWICK_DISABLE_IPV6_PEERS=1
// when the program's own turns IPv6 peers off (the helper sets the rest itself).
// The child is reaped by a thread of its own when it ends. `journal_dir`, when given, is its
// argument: the folder where it keeps its journal of host changes.
Result<int> spawn_helper(const std::filesystem::path& path,
                         const std::filesystem::path& journal_dir = {});

// The text of a helper start that failed with `err` (errno of the exec).
std::string helper_start_error(const std::filesystem::path& path, int err);

struct LinkEvents {
  // The helper's log lines; the process log when empty.
  std::function<void(std::string_view)> log;
  // The watchdog restarted a wedged tunnel.
  std::function<void()> recovered;
};

class HelperLink {
 public:
  HelperLink(boost::asio::any_io_executor executor, HelperConnector connect,
             LinkEvents events = {});
  ~HelperLink();
  HelperLink(const HelperLink&) = delete;
  HelperLink& operator=(const HelperLink&) = delete;

  // Starts a helper when none runs.
  Result<void> ensure_started();
  // Starts a helper when none runs, then the tunnel in it.
  boost::asio::awaitable<Result<void>> start(TunnelConfig config, AppSettings settings);
  // Stops the tunnel; nothing to do without a helper.
  boost::asio::awaitable<Result<void>> stop();
  // The JSON text of the tunnel's status; none when no helper runs.
  boost::asio::awaitable<Result<std::optional<std::string>>> status();

  // Closes the program's end: the helper takes the tunnel down and ends.
  void close();
  bool connected() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace tarnwick_core::tunnel_link
