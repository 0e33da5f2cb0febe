// Runs `grep Cap /proc/self/status` through the command runner and prints what the child
// reports of its own capabilities: the capabilities test gives this program file
// capabilities and runs it as an unprivileged user.
#include <cstdio>

#include "os_routes/command.hpp"

int main() {
  auto out =
      tarnwick_core::os_routes::run_command_blocking("/bin/grep", {"^Cap", "/proc/self/status"});
  if (!out) {
    std::fprintf(stderr, "%s\n", out.error().c_str());
    return 1;
  }
  std::fputs(out->c_str(), stdout);
  return 0;
}
