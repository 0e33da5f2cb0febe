#include "bridge/command.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "config/log.hpp"

extern char** environ;

namespace tarnwick_app {

Result<void> ShellServices::launch_detached(const std::vector<std::string>& argv) {
  if (argv.empty()) return Error{"nothing to start"};
  std::vector<char*> raw;
  raw.reserve(argv.size() + 1);
  for (const std::string& arg : argv) raw.push_back(const_cast<char*>(arg.c_str()));
  raw.push_back(nullptr);
  pid_t pid = 0;
  // The opener runs in the user's session, so it keeps the environment (DISPLAY, the session
  // bus, XDG folders).
  int rc = posix_spawn(&pid, raw[0], nullptr, nullptr, raw.data(), environ);
  if (rc != 0) return Error{std::strerror(rc)};
  // Nobody waits for the opener, but it must not stay a zombie; its failure is only logged.
  std::thread([pid, program = argv[0]] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      tarnwick_core::log_line("[tarnwick] {} ended with status {}", program, status);
    }
  }).detach();
  return {};
}

}  // namespace tarnwick_app
