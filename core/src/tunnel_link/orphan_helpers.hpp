// Helpers whose program is gone. A helper ends itself when its program closes the socket, but
// one that is stopped (SIGSTOP, a debugger) when its program dies runs nothing: it keeps the
// tunnel's device, routes, port and resolver files, and the next program's start fails on
// the port. So a program that starts ends such helpers of its user first; its first helper
// then undoes their journals.
//
// A helper carries the process id of the program that started it in its arguments
// ("--program=PID"); it is an orphan when its parent is no longer that process. /proc/PID/exe
// of an installed helper (which gains capabilities) is not readable by its user, so it is
// known by its process name and first argument, and by its real user.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick_core::tunnel_link {

// The argument that names the program that started a helper.
std::string program_argument(pid_t program);

// What identifies an orphaned helper, from /proc/PID/stat's text, /proc/PID/cmdline and the
// real user of /proc/PID/status: the program it names, when it is a helper at all.
struct HelperProcess {
  pid_t parent = -1;
  uid_t uid = 0;
  std::optional<pid_t> program;  // from its arguments
};
std::optional<HelperProcess> read_helper_process(std::string_view stat, std::string_view cmdline,
                                                 std::string_view status);

// The orphaned helpers of the calling user, found in /proc.
std::vector<pid_t> orphaned_helpers();

// Ends them with SIGKILL (a stopped process runs no handler, and that signal needs none) and
// waits up to `limit` until they are gone, logging one line for those it ended; answers how
// many it ended.
std::size_t end_orphaned_helpers(std::chrono::milliseconds limit = std::chrono::seconds(3));

}  // namespace tarnwick_core::tunnel_link
