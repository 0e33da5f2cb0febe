/*
 * Makes a cgroup with a memory limit under v1 or v2, moves processes in by writing their ids to
 * its cgroup.procs, and reads the kill count from the kernel's own file. The constructor records a
 * failure in why_not_, so a caller checks that before using the rest. dir_ stays set once the
 * directory exists, even if a later step fails, and tells the destructor whether there is
 * something to remove.
 */
#include "support/memory_cgroup.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "tunnel_link/oom_kills.hpp"

namespace tarnwick_test {

namespace fs = std::filesystem;
namespace link = tarnwick_core::tunnel_link;

namespace {

constexpr const char* kCgroupRoot = "/sys/fs/cgroup";

std::string read_text(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool write_text(const fs::path& file, const std::string& text) {
  std::ofstream out(file);
  out << text;
  // Flushed before the state is read, because the kernel refuses a bad value only when the write
  // reaches it.
  out.flush();
  return static_cast<bool>(out);
}

}  // namespace

MemoryCgroup::MemoryCgroup(std::uint64_t limit_bytes) {
  static std::atomic<int> made{0};
  const std::optional<fs::path> own =
      link::oom_kill_file(read_text("/proc/self/cgroup"), kCgroupRoot);
  if (!own) {
    why_not_ = "this process runs in no memory cgroup";
    return;
  }
  const std::string name = fmt::format("tarnwick-test-{}-{}", ::getpid(), made++);
  std::string limit_file;
  if (own->filename() == "memory.oom_control") {
    dir_ = own->parent_path() / name;
    back_ = own->parent_path();
    limit_file = "memory.limit_in_bytes";
    kills_file_ = dir_ / "memory.oom_control";
  } else {
    // A v2 cgroup has memory.max and memory.events only if its parent's subtree_control lists
    // memory.
    if (read_text(fs::path(kCgroupRoot) / "cgroup.subtree_control").find("memory") ==
        std::string::npos) {
      why_not_ = "the unified hierarchy's root does not hand the memory controller down";
      return;
    }
    dir_ = fs::path(kCgroupRoot) / name;
    back_ = own->parent_path();
    limit_file = "memory.max";
    kills_file_ = dir_ / "memory.events";
  }
  // One a killed run with the same process id left behind.
  ::rmdir(dir_.c_str());
  if (::mkdir(dir_.c_str(), 0755) != 0) {
    why_not_ = fmt::format("cannot make {}: {}", dir_.string(), std::strerror(errno));
    // Empty again, so that the destructor leaves alone a directory this object did not make and
    // add() returns false.
    dir_.clear();
    return;
  }
  if (!write_text(dir_ / limit_file, std::to_string(limit_bytes))) {
    why_not_ = fmt::format("cannot limit {}", dir_.string());
    return;
  }
  // Without swap the killer comes at the limit, not when the swap is full too.
  if (fs::exists(dir_ / "memory.swap.max")) (void)write_text(dir_ / "memory.swap.max", "0");
  if (oom_kills() < 0) why_not_ = fmt::format("no kill count in {}", dir_.string());
}

MemoryCgroup::~MemoryCgroup() {
  if (dir_.empty()) return;
  // The kernel refuses to remove a cgroup that still has processes, and a killed one may take a
  // moment to go. Up to 100 tries, 20 ms apart, give them about 2 s.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::istringstream pids(read_text(dir_ / "cgroup.procs"));
    for (std::string pid; std::getline(pids, pid);) {
      // One id per write, since cgroup.procs takes a single process at a time.
      if (!pid.empty()) (void)write_text(back_ / "cgroup.procs", pid);
    }
    if (::rmdir(dir_.c_str()) == 0 || errno == ENOENT) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool MemoryCgroup::add(pid_t pid) const {
  return !dir_.empty() && write_text(dir_ / "cgroup.procs", std::to_string(pid));
}

long long MemoryCgroup::oom_kills() const {
  const std::optional<std::uint64_t> kills = link::read_oom_kills(kills_file_);
  return kills ? static_cast<long long>(*kills) : -1;
}

int MemoryCgroup::run_first_to_go(const std::string& command) const {
  // The shell moves itself by its own id ($$), and exec keeps that id and the score, so the
  // command starts inside the cgroup. If either write fails, && keeps the command from running.
  const std::string script =
      fmt::format("echo 1000 > /proc/self/oom_score_adj && echo $$ > {} && exec {}",
                  (dir_ / "cgroup.procs").string(), command);
  std::vector<std::string> args = {"/bin/sh", "-c", script};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

}  // namespace tarnwick_test
