// The desktop program's side of the socket pair: it starts the tunnel helper when a tunnel is
// to start, sends it requests and puts together their answers, and takes in its events (log
// lines into the program's log, the control connection's state into the program's status
// slots).
//
// It owns the helper's life. It learns of the helper's end at once (the socket closes, the
// child is reaped with its exit status and the tail of its standard error) and hands it to
// the supervisor (supervisor.hpp), which acts as the watchdog would on a dead tunnel. Every
// request has a deadline; a helper that misses one is ended (it runs as the same user), so no
// request the program gave up on can still take effect, and the request itself carries the
// deadline for the helper to drop it unrun.
//
// It also holds the program's side of the tunnel's state: whether the user wants the tunnel,
// the configuration of the last start, the watchdog's restart count, and what the overview
// is to say while a dead or silent helper is being replaced. Starts, stops and the
// watchdog's restarts run one at a time.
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
#include "tunnel/app_state.hpp"
#include "tunnel_link/messages.hpp"
#include "util/result.hpp"

namespace tarnwick_core::tunnel_link {

// The group whose members may run the installed helper.
inline constexpr std::string_view kHelperGroup = "tarnwick";
// The helper's process name, as pgrep and ps show it.
inline constexpr std::string_view kHelperName = "tarnwick-helper";

// How long the program waits for an answer before it ends the helper. A start may probe and
// retry binds for a while; a status and the watchdog's look are answered from what the tunnel
// published, at once when the helper works at all.
struct LinkDeadlines {
  std::chrono::milliseconds start{std::chrono::seconds(120)};
  std::chrono::milliseconds stop{std::chrono::seconds(30)};
  std::chrono::milliseconds status{std::chrono::seconds(5)};
  // The quit's stop: the whole quit ends within 3 s even with a helper that never answers.
  std::chrono::milliseconds quit{std::chrono::seconds(2)};
};

// What the overview says while the helper does not answer.
inline constexpr std::string_view kHelperSilent = "the tunnel helper does not answer";

// A started helper: the program's end of its socket pair, its process (none for a helper
// served in this process, as tests do) and the read end of its standard error (-1: none).
struct HelperChild {
  int fd = -1;
  pid_t pid = -1;
  int stderr_fd = -1;
};

// A fresh helper, or the error that names why none could be had.
using HelperConnector = std::function<Result<HelperChild>()>;

// Starts the helper program at `path` with the other end of a new socket pair as its
// descriptor 3, a pipe to the program as its standard error and nothing else open, and no
// environment but TARNWICK_DISABLE_IPV6_PEERS=1 when the program's own turns IPv6 peers off
// (the helper sets the rest itself). The program reaps it (HelperLink). Its arguments:
// `journal_dir` (empty when not given), the folder where it keeps its journal of host changes,
// and this program's process id (orphan_helpers.hpp).
Result<HelperChild> spawn_helper(const std::filesystem::path& path,
                                 const std::filesystem::path& journal_dir = {});

// The text of a helper start that failed with `err` (errno of the exec), for a program run
// by `uid`.
std::string helper_start_error(const std::filesystem::path& path, int err, uid_t uid);
// The helpers looked for and not found: "cannot start the tunnel helper: none at A or B;
// install Tarnwick again".
std::string missing_helper_error(const std::vector<std::filesystem::path>& looked_in);

// A wait status as the log and the overview say it: "exited with status 3", "killed by
// signal 9"; a SIGKILL not of the program's while the kernel's out-of-memory killer ended a
// process of the helper's memory cgroup (oom_kills.hpp), "killed by signal 9; the kernel's
// out-of-memory killer ended a process of its group at that time": it may have been the
// helper, or the program or another process that shares its cgroup.
std::string helper_exit_text(int wait_status, bool oom_kill_in_group = false);

// A helper that ends this soon after it was started without having answered anything ended
// "at once": it could not run at all.
inline constexpr std::chrono::seconds kEndedAtOnce{1};

// How a helper ended without the program closing it.
struct HelperEnd {
  std::string how;          // helper_exit_text, or "closed its socket" for one in this process
  std::string stderr_tail;  // its last lines of standard error, "; " between them; may be empty
  bool unanswered = false;  // the program ended it because it missed a deadline
  std::string missed;       // then what it did not answer: "a start request within 1500 ms"
  bool at_start = false;    // it ended within kEndedAtOnce of its start, unanswered
  bool clean_up = false;    // it was started only to undo what a dead one had left
};

struct LinkEvents {
  // The helper's log lines; the process log when empty.
  std::function<void(std::string_view)> log;
  // A helper ended that the program did not close. Called once per helper, after its
  // requests have failed, on the link's executor.
  std::function<void(const HelperEnd&)> ended;
  // The user's start worked (a connect by hand, not the watchdog's restart).
  std::function<void()> started;
};

class HelperLink {
 public:
  HelperLink(boost::asio::any_io_executor executor, HelperConnector connect, LinkEvents events = {},
             LinkDeadlines deadlines = {});
  ~HelperLink();
  HelperLink(const HelperLink&) = delete;
  HelperLink& operator=(const HelperLink&) = delete;

  // Sets the events when the link was built before their receiver.
  void set_ended(std::function<void(const HelperEnd&)> ended);
  void set_started(std::function<void()> started);

  // Starts a helper when none runs.
  Result<void> ensure_started();

  // The user's start: starts a helper when none runs, then the tunnel in it. On success the
  // tunnel is wanted and the configuration kept for the watchdog's restarts.
  boost::asio::awaitable<Result<void>> start(TunnelConfig config, AppSettings settings);
  // The user's stop: the tunnel is no longer wanted, then the helper takes it down; nothing
  // to do without a helper. A helper that ends on the way has taken no tunnel with it that
  // still runs: the stop then worked (what it left is undone by the next helper). The JSON of
  // what the stop could not undo: a text ("the NAT table could not be removed: ..."), or null.
  // The same stop follows by itself when the coordination server refuses the device's
  // credentials: only joining again brings that tunnel back.
  boost::asio::awaitable<Result<std::string>> stop();
  // The JSON text of the tunnel's status, never an error: without a helper, no tunnel runs;
  // while a dead or silent helper is being replaced, "failed" is true and "failure" says so;
  // "reconnecting" is true while the watchdog is bringing a wanted tunnel back; "restarts"
  // counts the watchdog's restarts of this program.
  boost::asio::awaitable<std::string> status();
  // The quit: the tunnel is no longer wanted, the helper takes it down within the quit's
  // deadline or is ended, and its socket is closed.
  boost::asio::awaitable<void> quit();

  // For the watchdog. Whether the helper's run is healthy; none when no run is held or no
  // helper answers.
  boost::asio::awaitable<std::optional<bool>> health();
  // The run taken down, `tunnel_wanted` left as it is.
  boost::asio::awaitable<void> teardown();
  // A start as the user's, unless the tunnel is no longer wanted by the time it may run.
  boost::asio::awaitable<Result<void>> restart(TunnelConfig config, AppSettings settings);
  // After a helper died: unless a helper runs again by now, a new one, which undoes what the
  // dead one left before it serves anything, answers one request and is closed again. False
  // when that one could not start or ended before it answered. The status meanwhile does not
  // ask it: it holds no tunnel.
  boost::asio::awaitable<bool> clean_up();
  // The watchdog gave up: unless `still` says otherwise by the time no start or stop runs,
  // the tunnel is no longer wanted, the status says `failure`, and nothing of the last run
  // stays: a live helper takes it down, or a new one undoes what a dead one left.
  boost::asio::awaitable<void> abandon(std::string failure, std::function<bool()> still);

  // The program's side of the tunnel state: tunnel_wanted, last_config and restarts (its
  // tunnel slot stays empty; the run lives in the helper).
  AppState& state();
  // What the status says while the tunnel is being mended; none clears it.
  void set_failure(std::optional<std::string> text);
  // Whether the watchdog is bringing the wanted tunnel back; a start or stop by the user ends
  // it.
  void set_reconnecting(bool reconnecting);

  // Closes the program's end: the helper takes the tunnel down and ends. Its end is no news.
  void close();
  bool connected() const;
  // The process of the current helper; -1 when none runs or it runs in this process.
  pid_t helper_pid() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace tarnwick_core::tunnel_link
