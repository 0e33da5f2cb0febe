// The process-wide log: one sink for every task and command. Each line goes to standard
// error and is appended to tarnwick.log next to the executable. No levels, no timestamps,
// no rotation: a line is a finished sentence built by the caller, starting "[tarnwick] ".
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace tarnwick_core {

// The longest piece of outside text (from the server, a relay or the network) a line quotes.
inline constexpr std::size_t kOutsideTextLimit = 256;

// Outside text made fit for a log line: control characters written as escapes ("\n",
// "\x1b"), so the text cannot start a forged line or drive a terminal, and anything past
// kOutsideTextLimit bytes cut off with a note of the full length. Every such text goes
// through this before it reaches a line.
std::string outside_text(std::string_view text);

// Writes one line (without its trailing newline). Does nothing until start_logging has run.
// Never fails towards the caller.
void log_line(std::string_view line);

template <class... Args>
void log_line(fmt::format_string<Args...> format, Args&&... args) {
  log_line(std::string_view(fmt::format(format, std::forward<Args>(args)...)));
}

// For parts whose caller may give them a sink of their own (tests do): the line goes to
// `sink` when it is set, to the process log otherwise.
void log_line_to(const std::function<void(std::string_view)>& sink, std::string_view line);

// The folder of the running executable joined with "tarnwick.log", or the bare relative name
// when that folder cannot be determined. When the process may not write that folder (an
// installed program run by a user), the user's data folder instead:
// ${XDG_DATA_HOME:-$HOME/.local/share}/tarnwick/tarnwick.log.
std::filesystem::path log_file_path();

// The same rule for a given executable path (empty when it cannot be determined).
std::filesystem::path log_file_path_for(const std::filesystem::path& executable);

// The choice between the two: `beside` when it may be written, else the data folder's file
// when XDG_DATA_HOME (absolute) or HOME gives one, else `beside` all the same.
std::filesystem::path choose_log_file_path(const std::filesystem::path& beside,
                                           bool beside_writable, const char* xdg_data_home,
                                           const char* home);

// First action of the process entry: enables logging and opens the log file.
void start_logging();

// Instead of start_logging, in a process whose lines belong to another's log (the tunnel
// helper sends them to the desktop program): every line goes to `sink` alone, which must be
// safe from any thread and must not block. No file is opened.
void start_logging_to(std::function<void(std::string_view)> sink);

// Right after start_logging: records uncaught exceptions (std::terminate) and fatal signals
// (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT) as "[tarnwick] PANIC: ..." in the log file
// without ever blocking (skipped when the file is busy), then hands over to what was
// installed before, so the process ends exactly as it would without the hook. Installs an
// alternate signal stack for the calling thread when it has none.
void install_panic_hook();

}  // namespace tarnwick_core
