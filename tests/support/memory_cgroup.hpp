// A memory cgroup of a test's own, with a limit: when the processes moved into it need more,
// the kernel's out-of-memory killer ends one of them, and the cgroup counts the kill. Made
// below the cgroup of the v1 memory controller that this process runs in, or below the root
// of the unified hierarchy (v2), whose own cgroups hold processes and so cannot have memory
// cgroups below them. Removed at the end, whatever still runs in it moved back first.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>

namespace tarnwick_test {

class MemoryCgroup {
 public:
  explicit MemoryCgroup(std::uint64_t limit_bytes);
  ~MemoryCgroup();
  MemoryCgroup(const MemoryCgroup&) = delete;
  MemoryCgroup& operator=(const MemoryCgroup&) = delete;

  // Empty once it is in place; else why there is none (no memory controller, a read-only
  // cgroup file system).
  const std::string& why_not() const { return why_not_; }

  bool add(pid_t pid) const;
  // The kills of the out-of-memory killer in it so far; -1 when unreadable.
  long long oom_kills() const;
  // Runs the shell command `command` in it, the process first made the killer's choice before
  // anything else in the cgroup: its wait status.
  int run_first_to_go(const std::string& command) const;

 private:
  std::filesystem::path dir_;
  std::filesystem::path back_;  // where its processes go back to
  std::filesystem::path kills_file_;
  std::string why_not_;
};

}  // namespace tarnwick_test
