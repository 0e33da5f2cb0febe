// What every UI command is to the dispatcher: a name and a handler that takes the arguments
// the page sent (the JSON text of an object with camelCase keys) and answers the JSON text of
// its value or one error text. Modules that own commands (profiles, tunnel, enrolment, admin)
// each offer a table of entries; the dispatcher joins them into the one command table.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "util/result.hpp"

namespace tarnwick_core {
namespace runtime {
struct BlockingRoles;
}
namespace tunnel_link {
class HelperLink;
}
}  // namespace tarnwick_core

namespace tarnwick_app {

using tarnwick_core::Error;
using tarnwick_core::Result;

// How an opener ended, as far as the wait saw it.
struct OpenerEnd {
  // The wait status; none when the opener still ran at the wait's limit.
  std::optional<int> wait_status;
  // The start of what it and the programs it started wrote to standard error by then (at most
  // kOpenerErrorKept bytes): what a browser that failed said about it.
  std::string error_output;
};

inline constexpr std::size_t kOpenerErrorKept = 4096;

// What the desktop shell offers commands (the window's own services); tests give their own.
class ShellServices {
 public:
  virtual ~ShellServices() = default;
  // Opens an http(s) URL in the user's browser, without waiting for the browser.
  virtual Result<void> open_url(std::string_view url) = 0;
  // Shows a desktop notification.
  virtual void notify(std::string_view title, std::string_view body) = 0;
  // Asks the main window to show and take focus; a missing window is ignored. Safe from any
  // thread (the window acts on its own thread).
  virtual void show_main_window() {}
  // Runs an opener (argv[0] an absolute path, no shell) and waits up to `limit` for its exit
  // status; none when it still runs then (some openers stay until the program they started
  // ends: it is reaped later). The error is the start's failure.
  virtual Result<OpenerEnd> run_opener(const std::vector<std::string>& argv,
                                       std::chrono::milliseconds limit);
  // The folder of the program's own resources (the session host lives below it); empty when
  // it cannot be determined.
  virtual std::filesystem::path resource_dir() const { return {}; }
};

// A wait status as the person reads it: "exit status 3" or "ended by signal 9".
std::string exit_status_text(int wait_status);
bool exited_cleanly(int wait_status);

// Everything a command may reach, owned by the program (or a test) and outliving every
// command task.
struct CommandContext {
  // The tunnel runs in the helper; commands reach it only through this link.
  tarnwick_core::tunnel_link::HelperLink& tunnel;
  // Blocking work by role; nothing a command runs there waits on the network.
  tarnwick_core::runtime::BlockingRoles& pools;
  // ${XDG_DATA_HOME:-~/.local/share}/tarnwick, or a test's temporary folder.
  std::filesystem::path config_dir;
  ShellServices& shell;
};

// The JSON text of the value handed to the page, or the error text the page's promise
// rejects with.
using CommandResult = Result<std::string>;
using CommandHandler =
    std::function<boost::asio::awaitable<CommandResult>(CommandContext&, std::string_view args)>;

struct CommandEntry {
  std::string_view name;
  CommandHandler handler;
};

using CommandTable = std::span<const CommandEntry>;

// `handler` with each failure written to the log as one line, "[tarnwick] WHAT at SERVER
// failed: ERROR" (the serverUrl argument, without credentials; "[tarnwick] WHAT failed: ERROR"
// without one), for the commands that talk to a server (enrolment, sign-in, admin calls):
// the page shows the error once, and "Open log" must still answer what went wrong later. The
// error texts name no secret; the arguments, which hold the setup key, password or token, are
// never written.
CommandHandler logging_failures(std::string what, CommandHandler handler);

}  // namespace tarnwick_app
