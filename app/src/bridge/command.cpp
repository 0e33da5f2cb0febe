#include "bridge/command.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "bridge/command_args.hpp"
#include "config/log.hpp"
#include "util/url_text.hpp"

extern char** environ;

namespace tarnwick_app {

namespace {

// One opener: its exit status, from the thread that reaps it, and the start of its error
// output, from the thread that reads it; shared with both threads for as long as they run.
struct Opener {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<int> wait_status;
  std::string error_output;
  bool output_ended = false;
  bool abandoned = false;  // the caller stopped waiting at its limit
};

// How long error output may still come in once a failed opener ended: a browser it started
// wrote before it ended, but the reading thread may not have caught up. A program that stays
// keeps the pipe open, and its later output is not waited for.
constexpr std::chrono::milliseconds kErrorOutputGrace{250};

void write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

// Reads the opener's standard error until every program holding it has ended: the start is
// kept for the answer, and all of it passes on to the program's own standard error, where it
// went before. Reading to the end also spares a browser that stays a write that would fail.
void read_error_output(int fd, const std::shared_ptr<Opener>& opener) {
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    const auto size = static_cast<std::size_t>(n);
    write_all(STDERR_FILENO, buffer, size);
    std::lock_guard lock(opener->mutex);
    const std::size_t room = kOpenerErrorKept - opener->error_output.size();
    opener->error_output.append(buffer, std::min(room, size));
  }
  ::close(fd);
  std::lock_guard lock(opener->mutex);
  opener->output_ended = true;
  opener->changed.notify_all();
}

}  // namespace

Result<OpenerEnd> ShellServices::run_opener(const std::vector<std::string>& argv,
                                            std::chrono::milliseconds limit) {
  if (argv.empty()) return Error{"nothing to start"};
  std::vector<char*> raw;
  raw.reserve(argv.size() + 1);
  for (const std::string& arg : argv) raw.push_back(const_cast<char*>(arg.c_str()));
  raw.push_back(nullptr);
  // Its standard error comes to us: a browser that cannot start says why there.
  int error_pipe[2];
  if (::pipe2(error_pipe, O_CLOEXEC) != 0) return Error{std::strerror(errno)};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, error_pipe[1], STDERR_FILENO);
  // Nothing of the program's but the standard descriptors: a browser started for sign-in
  // lives on, and would hold the program's connections open for its whole life, whatever a
  // library opened without close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  pid_t pid = 0;
  // The opener runs in the user's session, so it keeps the environment (DISPLAY, the session
  // bus, XDG folders).
  const int rc = posix_spawn(&pid, raw[0], &actions, nullptr, raw.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(error_pipe[1]);
  if (rc != 0) {
    ::close(error_pipe[0]);
    return Error{std::strerror(rc)};
  }
  auto opener = std::make_shared<Opener>();
  std::thread([fd = error_pipe[0], opener] { read_error_output(fd, opener); }).detach();
  // A thread of its own reaps the opener, so that one still running at the limit is reaped
  // when it ends rather than left a zombie; its late failure can only be logged.
  std::thread([pid, opener, program = argv[0]] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    std::lock_guard lock(opener->mutex);
    opener->wait_status = status;
    opener->changed.notify_all();
    if (opener->abandoned && !exited_cleanly(status)) {
      tarnwick_core::log_line("[tarnwick] {} ended with {}", program, exit_status_text(status));
    }
  }).detach();
  std::unique_lock lock(opener->mutex);
  if (!opener->changed.wait_for(lock, limit, [&] { return opener->wait_status.has_value(); })) {
    opener->abandoned = true;
    return OpenerEnd{std::nullopt, opener->error_output};
  }
  if (!exited_cleanly(*opener->wait_status)) {
    opener->changed.wait_for(lock, kErrorOutputGrace, [&] { return opener->output_ended; });
  }
  return OpenerEnd{opener->wait_status, opener->error_output};
}

std::string exit_status_text(int wait_status) {
  if (WIFEXITED(wait_status)) return "exit status " + std::to_string(WEXITSTATUS(wait_status));
  if (WIFSIGNALED(wait_status)) return "ended by signal " + std::to_string(WTERMSIG(wait_status));
  return "wait status " + std::to_string(wait_status);
}

bool exited_cleanly(int wait_status) {
  return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0;
}

namespace {

boost::asio::awaitable<CommandResult> run_logging_failure(const std::string& what,
                                                          const CommandHandler& handler,
                                                          CommandContext& ctx, std::string args) {
  CommandResult result = co_await handler(ctx, args);
  if (result) co_return result;
  std::string server;
  if (auto parsed = CommandArgs::parse(what, args)) {
    if (auto url = parsed->optional<std::string>("serverUrl"); url && *url)
      server = " at " + tarnwick_core::outside_text(tarnwick_core::url_without_userinfo(**url));
  }
  tarnwick_core::log_line("[tarnwick] {}{} failed: {}", what, server,
                          tarnwick_core::outside_text(result.error()));
  co_return result;
}

}  // namespace

CommandHandler logging_failures(std::string what, CommandHandler handler) {
  return [what = std::move(what), handler = std::move(handler)](CommandContext& ctx,
                                                                std::string_view args) {
    return run_logging_failure(what, handler, ctx, std::string(args));
  };
}

}  // namespace tarnwick_app
