// Runs the host's networking tools (ip, nft, resolvectl) and reports whether they worked.
// A process that may run as root must not run whatever its inherited PATH or environment
// points at, so: the program is found only in a fixed search path (or named by absolute
// path), the child sees a fixed minimal environment, no shell ever sees the arguments, the
// child's standard input is empty unless the caller feeds it, and both output streams are
// captured.
//
// These calls block until the child has exited or its time limit has passed. Tasks reach them
// through the blocking pool (one wrapper over run_command_blocking), so the runtime's threads
// never wait on a child.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace tarnwick_core::os_routes {

inline constexpr std::string_view kCommandSearchPath = "/usr/sbin:/usr/bin:/sbin:/bin";

// The absolute path of `program`: the name itself when it is absolute, otherwise the first
// executable regular file of that name in kCommandSearchPath. A relative name with a slash
// is never resolved. The error is the system's not-found text.
Result<std::string> resolve_program(std::string_view program);

// How long a host command may run. A tool that hangs (a stuck netlink socket, a name lookup
// of its own) would otherwise hold its caller, and with it a whole teardown, for ever.
inline constexpr std::chrono::milliseconds kCommandTimeLimit{10000};

// The limit in force for every command; tests shorten it to keep a hanging command short.
std::chrono::milliseconds command_time_limit();
void set_command_time_limit(std::chrono::milliseconds limit);

// The error text of a command ended at its limit.
std::string command_time_limit_error(std::chrono::milliseconds limit);

// Runs `program` with `args` (argv[1] on) and waits for it, at most command_time_limit(): past
// it the child and everything it started are killed, one line naming the command and the
// limit is logged, and the error is command_time_limit_error. With `input`, that text is the
// child's standard input; without it, standard input is /dev/null. The child's environment
// is exactly PATH=kCommandSearchPath and LC_ALL=C. The child ends with this process: it is
// killed (SIGKILL) when the process ends before it, so no command outlives its helper (the
// kernel drops that for a tool with file capabilities of its own, such as ping, which ends
// by its own limit).
//
// Exit status 0: the captured standard output (standard error is ignored then). Any other
// end (non-zero status, killed by a signal): an error whose text is the captured standard
// error, decoded as UTF-8 with invalid sequences replaced by U+FFFD and trimmed of white
// space; it may be empty. Not finding, starting or waiting for the program: the system's
// error text.
Result<std::string> run_command_blocking(std::string_view program,
                                         const std::vector<std::string>& args,
                                         std::optional<std::string_view> input = std::nullopt);

// Success or the error text, for the callers that only need to know whether it worked.
inline Result<void> run_command_status_blocking(std::string_view program,
                                                const std::vector<std::string>& args) {
  auto result = run_command_blocking(program, args);
  if (!result) return std::move(result).take_error();
  return {};
}

// Text as UTF-8, each maximal invalid subsequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Without leading and trailing white space (Unicode White_Space) of UTF-8 text.
std::string_view trim_white_space(std::string_view text);

}  // namespace tarnwick_core::os_routes
