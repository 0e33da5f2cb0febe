// The tunnel helper's service in this process: one end of a socket pair served on an executor
// of the test's choice (a namespace's thread, say) with a tunnel environment of its own, and
// the program's link on the other end, as the desktop program's commands use it. Everything
// between them is the real protocol over a real socket.
#pragma once

#include <future>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>

#include "runtime/io_thread.hpp"
#include "runtime/stop_signal.hpp"
#include "tunnel/app_state.hpp"
#include "tunnel_link/helper_link.hpp"
#include "tunnel_link/helper_service.hpp"

namespace tarnwick_test {

class LocalHelper {
 public:
  // Served on a thread of its own.
  explicit LocalHelper(tarnwick_core::tunnel_link::ServiceEnv env = quiet_env());
  LocalHelper(boost::asio::any_io_executor executor, tarnwick_core::tunnel_link::ServiceEnv env);
  // Closes the link and waits until the service has taken its tunnel down.
  ~LocalHelper();
  LocalHelper(const LocalHelper&) = delete;
  LocalHelper& operator=(const LocalHelper&) = delete;

  tarnwick_core::tunnel_link::HelperLink& link() { return *link_; }
  // The helper's own state (its running tunnel), for tests that look inside.
  tarnwick_core::AppState& state() { return state_; }
  // Waits until the service of the last connection has ended (its tunnel down).
  void wait_ended() {
    if (served_) served_->wait();
  }
  // How many times the link connected (a helper "started").
  int connects() const { return connects_; }

  // No watchdog, no systemd-resolved.
  static tarnwick_core::tunnel_link::ServiceEnv quiet_env();

 private:
  std::optional<tarnwick_core::runtime::IoThread> own_thread_;
  boost::asio::any_io_executor executor_;
  tarnwick_core::tunnel_link::ServiceEnv env_;
  tarnwick_core::AppState state_;
  // The last service's future; it ends after every service before it.
  std::optional<std::future<void>> served_;
  std::shared_ptr<tarnwick_core::runtime::StopSignal> last_ended_;
  int connects_ = 0;
  std::unique_ptr<tarnwick_core::tunnel_link::HelperLink> link_;
};

}  // namespace tarnwick_test
