// Helpers whose program is gone. A helper ends itself when its program closes the socket, but
// one that is stopped (SIGSTOP, a debugger) when its program dies runs nothing: it keeps the
// tunnel's device, routes, port and resolver files, and the next program's start fails on
// the port. So a program that starts ends such helpers of its user first; its first helper
// then undoes their journals.
//
// A helper carries the process id of the program that started it in its arguments
// ("--program=PID"); it is an orphan when its parent is no longer that process. That number
// means something only in the PID namespace of the program that wrote it: a helper that a
// program of a sandbox, toolbox or container started names its program by that namespace's
// number, which its parent's number as seen from here never matches. So only helpers of the
// finder's own PID namespace count, and one of another namespace is never ended. The kernel
// lists a process's number in each PID namespace it belongs to, from that of /proc down to
// its own ("NSpid:" of /proc/PID/status, readable by anyone): one number is a process of
// /proc's namespace, and the finder looks only when it is one itself. (/proc/PID/ns/pid
// tells the same, but not of an installed helper, whose capabilities its user lacks.)
// /proc/PID/exe of an installed helper is not readable by its user either, so it is known by
// its process name and first argument, and by its real user.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick_core::tunnel_link {

// The argument that names the program that started a helper.
std::string program_argument(pid_t program);

// What identifies an orphaned helper, from /proc/PID/stat's text, /proc/PID/cmdline and the
// real user and PID namespaces of /proc/PID/status: the program it names, when it is a helper
// at all.
struct HelperProcess {
  pid_t parent = -1;
  uid_t uid = 0;
  std::optional<pid_t> program;  // from its arguments
  // The PID namespaces it belongs to, counted from that of /proc down; 0 when not said.
  std::size_t pid_namespaces = 0;
};
std::optional<HelperProcess> read_helper_process(std::string_view stat, std::string_view cmdline,
                                                 std::string_view status);

// The PID namespaces a process belongs to, from the "NSpid:" line of its /proc/PID/status
// text; 0 when it has none.
std::size_t pid_namespace_count(std::string_view status);

// The orphaned helpers of the calling user and PID namespace, found in /proc; none when /proc
// is not of the caller's PID namespace (its numbers are not the caller's then).
std::vector<pid_t> orphaned_helpers();

// Ends them with SIGKILL (a stopped process runs no handler, and that signal needs none) and
// waits up to `limit` until they are gone, logging one line for those it ended; answers how
// many it ended.
std::size_t end_orphaned_helpers(std::chrono::milliseconds limit = std::chrono::seconds(3));

}  // namespace tarnwick_core::tunnel_link
