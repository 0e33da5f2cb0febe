#include "support/pid_namespace.hpp"

#include <sched.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>

namespace tarnwick_test {

namespace link = tarnwick_core::tunnel_link;

tarnwick_core::Result<link::HelperChild> spawn_helper_in_own_pid_namespace(
    const std::filesystem::path& helper, const std::filesystem::path& journals) {
  std::optional<tarnwick_core::Result<link::HelperChild>> spawned;
  // A thread can move its children to a new PID namespace only once: each helper gets a
  // thread of its own.
  std::thread([&] {
    if (::unshare(CLONE_NEWPID) != 0) {
      spawned.emplace(tarnwick_core::fail("cannot make a PID namespace: {}", std::strerror(errno)));
      return;
    }
    spawned.emplace(link::spawn_helper(helper, journals));
  }).join();
  return std::move(*spawned);
}

long pid_in_own_namespace(long pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(status, line);) {
    if (!line.starts_with("NSpid:")) continue;
    std::istringstream numbers(line.substr(6));
    long last = -1;
    for (long n = 0; numbers >> n;) last = n;
    return last;
  }
  return -1;
}

}  // namespace tarnwick_test
