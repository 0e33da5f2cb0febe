// What the program knows of the kernel's out-of-memory killer when a helper was killed: the
// memory cgroup the helper runs in counts the kills it made there ("oom_kill" in memory.events
// of cgroup v2, in memory.oom_control of the v1 memory controller). The program reads the
// count when it starts a helper, before each request that the helper then answers, and again
// when the helper was killed by SIGKILL that the program did not send; a count that grew since
// the helper last answered tells that the killer ended some process of that cgroup at about
// that time. Not which one: the helper shares its cgroup with the program and whatever else
// the program's session runs there, so the kill is never said to be the helper's own. The
// count is read again from the file found at the start: once the helper has ended, the cgroup
// v1 hierarchies show it in their root cgroup, which counts every kill of the host. Nothing
// of it is readable on some hosts: the kill is then said as any other.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace tarnwick_core::tunnel_link {

// The file that counts the kills in the memory cgroup of `proc_cgroup` (the text of
// /proc/PID/cgroup), below the cgroup file systems at `root`; none without a memory cgroup.
std::optional<std::filesystem::path> oom_kill_file(std::string_view proc_cgroup,
                                                   const std::filesystem::path& root);

// The "oom_kill" count of such a file's text; none when it has none.
std::optional<std::uint64_t> parse_oom_kills(std::string_view text);

// The count of `pid`'s memory cgroup as it stands, with the file it came from.
struct OomCount {
  std::filesystem::path file;
  std::uint64_t kills = 0;
};
std::optional<OomCount> read_oom_count(pid_t pid);
// The count of `file` now.
std::optional<std::uint64_t> read_oom_kills(const std::filesystem::path& file);

// Whether the out-of-memory killer ended a process of a helper's cgroup while the helper
// might have been its victim, from `at_start` (the count when the helper started, or before
// the last request it answered), `start_file_now` (that file's count now) and `at_end` (the
// count of the cgroup its /proc/PID/cgroup names now, as it lies dead and unreaped), below
// the cgroup file systems at `root`. The count of its starting cgroup grew; or it was moved
// to another cgroup since (not a hierarchy's root, which is all a dead process shows on v1),
// whose count then counts from zero.
bool oom_kill_seen(const std::optional<OomCount>& at_start,
                   std::optional<std::uint64_t> start_file_now,
                   const std::optional<OomCount>& at_end, const std::filesystem::path& root);
// The same read from the host for `pid`, as it lies dead and unreaped.
bool oom_killed(pid_t pid, const std::optional<OomCount>& at_start);

}  // namespace tarnwick_core::tunnel_link
