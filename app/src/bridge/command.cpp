#include "bridge/command.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "config/log.hpp"

extern char** environ;

namespace tarnwick_app {

namespace {

// The exit status of one opener, filled in by the thread that reaps it.
struct Reaped {
  std::mutex mutex;
  std::condition_variable ended;
  std::optional<int> wait_status;
  bool abandoned = false;  // the caller stopped waiting at its limit
};

}  // namespace

Result<std::optional<int>> ShellServices::run_opener(const std::vector<std::string>& argv,
                                                     std::chrono::milliseconds limit) {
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
  // A thread of its own reaps the opener, so that one still running at the limit is reaped
  // when it ends rather than left a zombie; its late failure can only be logged.
  auto reaped = std::make_shared<Reaped>();
  std::thread([pid, reaped, program = argv[0]] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    std::lock_guard lock(reaped->mutex);
    reaped->wait_status = status;
    reaped->ended.notify_all();
    if (reaped->abandoned && !exited_cleanly(status)) {
      tarnwick_core::log_line("[tarnwick] {} ended with {}", program, exit_status_text(status));
    }
  }).detach();
  std::unique_lock lock(reaped->mutex);
  if (!reaped->ended.wait_for(lock, limit, [&] { return reaped->wait_status.has_value(); })) {
    reaped->abandoned = true;
    return std::optional<int>{};
  }
  return reaped->wait_status;
}

std::string exit_status_text(int wait_status) {
  if (WIFEXITED(wait_status)) return "exit status " + std::to_string(WEXITSTATUS(wait_status));
  if (WIFSIGNALED(wait_status)) return "ended by signal " + std::to_string(WTERMSIG(wait_status));
  return "wait status " + std::to_string(wait_status);
}

bool exited_cleanly(int wait_status) {
  return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0;
}

}  // namespace tarnwick_app
