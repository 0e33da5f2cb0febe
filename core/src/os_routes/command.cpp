#include "os_routes/command.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "config/log.hpp"
#include "platform/capabilities.hpp"
#include "util/files.hpp"
#include "util/unique_fd.hpp"

namespace tarnwick_core::os_routes {

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<std::int64_t> g_time_limit_ms{kCommandTimeLimit.count()};

// Milliseconds left until `deadline` as poll takes them: 0 once it has passed.
int poll_wait_ms(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 60000 ? 60000 : static_cast<int>(left);
}

using Fd = UniqueFd;

struct Pipe {
  Fd read;
  Fd write;
};

// Above the standard descriptors, so that the child's moves onto 0, 1 and 2 never land on
// one another (a process may have closed its own standard input).
Fd above_standard(int fd) {
  if (fd < 0 || fd > STDERR_FILENO) return Fd(fd);
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  ::close(fd);
  return Fd(moved);
}

// Both ends close on exec; the child duplicates its end onto 0, 1 or 2, which clears the flag
// there only.
std::optional<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  Pipe pipe{above_standard(fds[0]), above_standard(fds[1])};
  if (pipe.read.get() < 0 || pipe.write.get() < 0) return std::nullopt;
  return pipe;
}

bool set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// What the child needs until it runs the program, made before it starts. The child runs in
// this process's memory (as with vfork) while its parent thread waits, and the process's
// other threads go on meanwhile: it may call only what needs no lock and allocates nothing.
struct ChildSetup {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  int input = -1;  // the read end of the input pipe, or -1 for /dev/null
  int output = -1;
  int error = -1;
  pid_t parent = 0;
  // The child's errno when it cannot start the program; read once the parent goes on, which
  // is after the child's exec or its end.
  int start_error = 0;
};

// The child runs on a stack the address sanitizer does not know: instrumented, each call of a
// function that does not return makes the sanitizer warn on the helper's standard error, which
// the program takes as the helper's last words. The child's few calls need no checking.
#define TARNWICK_CHILD_CODE __attribute__((no_sanitize("address", "undefined")))

[[noreturn]] TARNWICK_CHILD_CODE void child_fail(ChildSetup& setup, int err) {
  setup.start_error = err;
  ::_exit(127);
}

[[noreturn]] TARNWICK_CHILD_CODE void run_child(ChildSetup& setup) {
  // A group of its own, so that a child past its limit is ended with everything it started
  // (a script's own children hold the output pipes too).
  if (::setpgid(0, 0) != 0) child_fail(setup, errno);
  // The command ends with the process that runs it: a helper killed while a tool waits must
  // not have that tool go on and change the host after it, under the next helper. The signal
  // comes when the thread that started the child ends; that thread waits here until the
  // child has been reaped, so it comes only when the whole process has ended. A parent that
  // ended before the signal was set is seen in getppid().
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) child_fail(setup, errno);
  if (::getppid() != setup.parent) ::_exit(127);
  int input = setup.input;
  if (input < 0) input = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (input < 0) child_fail(setup, errno);
  if (::dup2(input, STDIN_FILENO) < 0 || ::dup2(setup.output, STDOUT_FILENO) < 0 ||
      ::dup2(setup.error, STDERR_FILENO) < 0) {
    child_fail(setup, errno);
  }
  // Descriptors another part of the process opened without close-on-exec stay ours.
  if (::close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC) != 0) child_fail(setup, errno);
  // Default signal handling and nothing blocked, whatever the process has set up (an ignored
  // SIGPIPE would otherwise be inherited). The child has its own copy of the handlers (no
  // CLONE_SIGHAND), so the process's stay as they are.
  struct sigaction default_action {};
  // A write to a closed standard error before the dup2 above (the sanitizers' runtime warns
  // there once) leaves a SIGPIPE pending while everything is blocked; ignoring the signal
  // discards it, where unblocking it would end the child before its exec.
  struct sigaction ignore_action {};
  ignore_action.sa_handler = SIG_IGN;
  (void)::sigaction(SIGPIPE, &ignore_action, nullptr);
  default_action.sa_handler = SIG_DFL;
  for (int signal = 1; signal < NSIG; ++signal) {
    if (signal != SIGKILL && signal != SIGSTOP) (void)::sigaction(signal, &default_action, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(setup.path, setup.argv, setup.envp);
  child_fail(setup, errno);
}

TARNWICK_CHILD_CODE int child_main(void* setup) {
  run_child(*static_cast<ChildSetup*>(setup));
}

// The child's own stack until its exec; what it calls needs a few KiB.
constexpr std::size_t kChildStackBytes = 64 * 1024;

// Starts the child without copying the process: a fork would copy the page tables of a
// helper that holds a large peer table and make every page copy-on-write under the running
// data plane. The child shares this process's memory and the calling thread is held until
// the child has run the program or ended; the rest of the process runs on. -1 with errno
// when it cannot start.
pid_t start_child(ChildSetup& setup) {
  const std::unique_ptr<char[]> stack(new (std::nothrow) char[kChildStackBytes]);
  if (!stack) {
    errno = ENOMEM;
    return -1;
  }
  // The stack grows down from its end (16-byte aligned, as new[] gives it).
  return ::clone(child_main, stack.get() + kChildStackBytes, CLONE_VM | CLONE_VFORK | SIGCHLD,
                 &setup);
}

// While alive, a write to a pipe whose reader has gone fails with EPIPE instead of killing
// the process with SIGPIPE; a SIGPIPE raised meanwhile on this thread is discarded.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &block, &old_);
  }
  ~SigpipeGuard() {
    if (!was_pending_) {
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, SIGPIPE);
        const timespec zero{0, 0};
        while (sigtimedwait(&only, nullptr, &zero) < 0 && errno == EINTR) {
        }
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t old_{};
  bool was_pending_ = false;
};

bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Reads what is there; false at end of stream or on an error other than would-block.
bool drain(Fd& fd, std::string& into) {
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n > 0) {
      into.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    fd.reset();
    return false;
  }
}

// Moves both outputs out and the input in until the outputs end or the deadline passes (false
// then); never blocks on one stream while the child waits on another.
bool exchange(Fd& out, Fd& err, Fd& in, std::string_view input, std::string& out_text,
              std::string& err_text, Clock::time_point deadline) {
  std::size_t written = 0;
  bool in_time = true;
  if (in.get() >= 0 && input.empty()) in.reset();
  while (out.get() >= 0 || err.get() >= 0) {
    std::array<pollfd, 3> fds{};
    nfds_t count = 0;
    Fd* owners[3] = {};
    for (Fd* fd : {&out, &err}) {
      if (fd->get() < 0) continue;
      fds[count] = pollfd{fd->get(), POLLIN, 0};
      owners[count++] = fd;
    }
    if (in.get() >= 0) {
      fds[count] = pollfd{in.get(), POLLOUT, 0};
      owners[count++] = &in;
    }
    if (Clock::now() >= deadline) {
      in_time = false;
      break;
    }
    const int ready = ::poll(fds.data(), count, poll_wait_ms(deadline));
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;  // the caller still reaps the child; closing our ends lets it finish
    }
    if (ready == 0) continue;
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      if (owners[i] == &in) {
        const ssize_t n = ::write(in.get(), input.data() + written, input.size() - written);
        if (n > 0) {
          written += static_cast<std::size_t>(n);
          if (written == input.size()) in.reset();
        } else if (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
          in.reset();  // the child stopped reading (EPIPE); what it said still counts
        }
      } else {
        drain(*owners[i], owners[i] == &out ? out_text : err_text);
      }
    }
  }
  in.reset();
  out.reset();
  err.reset();
  return in_time;
}

enum class Waited { kExited, kFailed, kLate };

// Waits for the child's end until the deadline. The child may have closed its outputs long
// before it ends.
Waited wait_for_exit(pid_t pid, int& status, int& wait_error, Clock::time_point deadline) {
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  Fd exit_signal(pidfd);
  for (;;) {
    const pid_t waited = ::waitpid(pid, &status, WNOHANG);
    if (waited == pid) return Waited::kExited;
    if (waited < 0 && errno != EINTR) {
      wait_error = errno;
      return Waited::kFailed;
    }
    if (Clock::now() >= deadline) return Waited::kLate;
    if (exit_signal.get() >= 0) {
      pollfd p{exit_signal.get(), POLLIN, 0};
      (void)::poll(&p, 1, poll_wait_ms(deadline));
    } else {
      // A kernel without process descriptors: look again shortly.
      const int step = std::min(poll_wait_ms(deadline), 10);
      (void)::poll(nullptr, 0, step);
    }
  }
}

// "10 s", or "250 ms" for a limit of no whole seconds.
std::string limit_text(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return fmt::format("{} s", limit.count() / 1000);
  return fmt::format("{} ms", limit.count());
}

// The command as one line of the log, cut short after a few hundred bytes.
std::string command_line(std::string_view program, const std::vector<std::string>& args) {
  constexpr std::size_t kMaxShown = 300;
  std::string line(program);
  for (const std::string& arg : args) {
    line += ' ';
    line += arg;
    if (line.size() > kMaxShown) {
      line = utf8_lossy(std::string_view(line).substr(0, kMaxShown)) + " ...";
      break;
    }
  }
  return line;
}

bool is_continuation(unsigned char c) {
  return (c & 0xC0) == 0x80;
}

}  // namespace

std::chrono::milliseconds command_time_limit() {
  return std::chrono::milliseconds(g_time_limit_ms.load(std::memory_order_relaxed));
}

void set_command_time_limit(std::chrono::milliseconds limit) {
  g_time_limit_ms.store(limit.count(), std::memory_order_relaxed);
}

std::string command_time_limit_error(std::chrono::milliseconds limit) {
  return "did not finish within " + limit_text(limit);
}

Result<std::string> resolve_program(std::string_view program) {
  if (!program.empty() && program.front() == '/') return std::string(program);
  if (program.empty() || program.find('/') != std::string_view::npos) {
    return Error{os_error_text(ENOENT)};
  }
  std::string_view rest = kCommandSearchPath;
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
    std::string candidate = std::string(dir) + "/" + std::string(program);
    if (is_executable_file(candidate)) return candidate;
  }
  return Error{os_error_text(ENOENT)};
}

Result<std::string> run_command_blocking(std::string_view program,
                                         const std::vector<std::string>& args,
                                         std::optional<std::string_view> input) {
  auto path = resolve_program(program);
  if (!path) return std::move(path).take_error();

  auto out = make_pipe();
  auto err = make_pipe();
  std::optional<Pipe> in;
  if (input) in = make_pipe();
  if (!out || !err || (input && !in)) return Error{os_error_text(errno)};

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  std::string argv0(program);
  argv.push_back(argv0.data());
  std::vector<std::string> arg_copies(args);
  for (auto& arg : arg_copies) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::string env_path = "PATH=" + std::string(kCommandSearchPath);
  std::string env_locale = "LC_ALL=C";
  char* envp[] = {env_path.data(), env_locale.data(), nullptr};

  ChildSetup setup;
  setup.path = path->c_str();
  setup.argv = argv.data();
  setup.envp = envp;
  setup.input = in ? in->read.get() : -1;
  setup.output = out->write.get();
  setup.error = err->write.get();
  setup.parent = ::getpid();

  const std::chrono::milliseconds limit = command_time_limit();
  const Clock::time_point deadline = Clock::now() + limit;
  pid_t pid = -1;
  int start_error = 0;
  {
    // No handler of the process may run in the child before it has reset them.
    sigset_t all;
    sigfillset(&all);
    sigset_t old;
    pthread_sigmask(SIG_SETMASK, &all, &old);
    {
      // A desktop program with file capabilities hands them to the tool it runs.
      platform::ScopedAmbientCapabilities ambient;
      pid = start_child(setup);
      start_error = errno;
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }
  if (pid < 0) return Error{os_error_text(start_error)};
  // The child has run the program or ended by now.
  if (setup.start_error != 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return Error{os_error_text(setup.start_error)};
  }

  // Our copies of the child's ends must go, or the reads would never see end of stream.
  out->write.reset();
  err->write.reset();
  if (in) in->read.reset();

  std::string out_text;
  std::string err_text;
  bool in_time = true;
  {
    Fd no_input;
    Fd& writer = in ? in->write : no_input;
    const bool nonblocking = set_nonblocking(out->read.get()) && set_nonblocking(err->read.get()) &&
                             (writer.get() < 0 || set_nonblocking(writer.get()));
    if (!nonblocking) {
      // Without non-blocking reads the exchange could stall; give up the streams and reap.
      out->read.reset();
      err->read.reset();
      writer.reset();
    }
    SigpipeGuard sigpipe_guard;
    in_time = exchange(out->read, err->read, writer, input.value_or(std::string_view{}), out_text,
                       err_text, deadline);
  }

  int status = 0;
  int wait_error = 0;
  const Waited waited = in_time ? wait_for_exit(pid, status, wait_error, deadline) : Waited::kLate;
  if (waited == Waited::kFailed) return Error{os_error_text(wait_error)};
  if (waited == Waited::kLate) {
    ::kill(-pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    log_line("[tarnwick] host command `{}` did not finish within {} - ended it",
             command_line(program, args), limit_text(limit));
    return Error{command_time_limit_error(limit)};
  }

  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return out_text;
  return Error{std::string(trim_white_space(utf8_lossy(err_text)))};
}

std::string utf8_lossy(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  while (i < bytes.size()) {
    const unsigned char lead = at(i);
    if (lead < 0x80) {
      out.push_back(static_cast<char>(lead));
      ++i;
      continue;
    }
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    }
    if (length == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    // The longest valid prefix of the sequence is replaced as one unit.
    std::size_t valid = 1;
    while (valid < length && i + valid < bytes.size()) {
      const unsigned char c = at(i + valid);
      const bool ok = valid == 1 ? (c >= low && c <= high) : is_continuation(c);
      if (!ok) break;
      ++valid;
    }
    if (valid == length) {
      out.append(bytes.substr(i, length));
    } else {
      out += kReplacement;
    }
    i += valid;
  }
  return out;
}

std::string_view trim_white_space(std::string_view text) {
  // Unicode White_Space beyond ASCII, as UTF-8.
  static constexpr std::string_view kWide[] = {
      "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
      "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
      "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
      "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
  };
  const auto ascii = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
  };
  for (bool changed = true; changed && !text.empty();) {
    changed = false;
    if (ascii(text.front())) {
      text.remove_prefix(1);
      changed = true;
      continue;
    }
    for (std::string_view w : kWide) {
      if (text.starts_with(w)) {
        text.remove_prefix(w.size());
        changed = true;
        break;
      }
    }
  }
  for (bool changed = true; changed && !text.empty();) {
    changed = false;
    if (ascii(text.back())) {
      text.remove_suffix(1);
      changed = true;
      continue;
    }
    for (std::string_view w : kWide) {
      if (text.ends_with(w)) {
        text.remove_suffix(w.size());
        changed = true;
        break;
      }
    }
  }
  return text;
}

}  // namespace tarnwick_core::os_routes
