// The process-wide log: one sink for every task and command. Each line goes to standard
// error and is appended to tarnwick.log next to the executable, both with the local time in
// front ("2026-12-18 06:13:56.123+01:00 [tarnwick] ..."): a line is a finished sentence built
// by the caller, starting "[tarnwick] ", and the sink adds the time. No levels. A file left
// to grow for months would fill the disk: at kLogRotateSize it moves to tarnwick.log.1
// (replacing the one before) and a new tarnwick.log starts, so the log holds at most twice
// that.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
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

// The size at which the log file moves to its older name.
inline constexpr std::uint64_t kLogRotateSize = 4 * 1024 * 1024;

// The width of the time in front of every written line, its space included.
inline constexpr std::size_t kLogTimeWidth = 30;

// The line without the time in front of it as the log writes it; none when the line does not
// start with such a time. For the readers of the log (tests, the benchmarks).
std::optional<std::string_view> line_after_time(std::string_view line);

// The line a start writes: "[tarnwick] PROGRAM VERSION started: process PID, user NAME (UID),
// FOLDER_KIND FOLDER", so that a log of many starts shows where each begins and whose it is.
std::string start_line(std::string_view program, std::string_view version,
                       const std::filesystem::path& folder, std::string_view folder_kind);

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

// First action of the process entry: enables logging and opens the log file, which moves to
// its older name at `rotate_size` (tests give a small one). Two processes may write the same
// file: each line is one append, and the one that finds the file full moves it while the
// other, finding the name on a new file, follows it there.
void start_logging(std::uint64_t rotate_size = kLogRotateSize);
// The same with the file at `path`: for tests and tools whose log is not beside them.
void start_logging_at(const std::filesystem::path& path,
                      std::uint64_t rotate_size = kLogRotateSize);

// Instead of start_logging, in a process whose lines belong to another's log (the tunnel
// helper sends them to the desktop program): every line goes to `sink` alone, which must be
// safe from any thread and must not block. No file is opened, and the line goes without a
// time: the log that takes it in adds the time it arrived.
void start_logging_to(std::function<void(std::string_view)> sink);

// Right after start_logging: records uncaught exceptions (std::terminate) and fatal signals
// (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT) as "[tarnwick] PANIC: ..." (after the time, whose
// offset from UTC is the last line's) in the log file
// without ever blocking (skipped when the file is busy), then hands over to what was
// installed before, so the process ends exactly as it would without the hook. Installs an
// alternate signal stack for the calling thread when it has none.
void install_panic_hook();

}  // namespace tarnwick_core
