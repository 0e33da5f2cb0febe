#include "config/log.hpp"

#include <cxxabi.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <typeinfo>

namespace tarnwick_core {
namespace {

std::atomic<bool> logging_enabled{false};

// The log file: filled once and never replaced or closed while the process runs.
std::atomic<int> log_fd{-1};

// The file lock is a bare atomic flag rather than a std::mutex because the panic path runs
// inside signal handlers, where only a try-acquire with no waiting is allowed. Ordinary
// writers queue on `file_queue` first, so at most one of them spins on the flag, and only
// while a panic is writing its line.
std::mutex file_queue;
std::atomic<bool> file_busy{false};
// The thread that holds `file_busy`, so a panic can tell that it interrupted its own write.
std::atomic<pthread_t> file_owner{};
// Set when a thread panicked while holding the file lock: the line it was writing may be
// torn, so the file is left alone for the rest of the process.
std::atomic<bool> file_poisoned{false};

std::mutex stderr_lock;

// The sink of a process that keeps no log file of its own (the tunnel helper): set once by
// start_logging_to, before any line, and never replaced.
std::function<void(std::string_view)>& line_sink() {
  static std::function<void(std::string_view)> sink;
  return sink;
}
std::atomic<bool> sink_set{false};

// Set on the thread that runs the terminate hook, whose hand-over ends in abort(): the
// SIGABRT that follows is the same panic and must not be recorded twice.
thread_local bool in_terminate_hook = false;

// Writes the whole buffer, retrying after interruptions and short writes. Async-signal-safe.
void write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

void write_stderr_line(std::string_view line) {
  std::string buf;
  buf.reserve(line.size() + 1);
  buf.append(line);
  buf.push_back('\n');
  std::lock_guard lock(stderr_lock);
  write_all(STDERR_FILENO, buf.data(), buf.size());
}

// Records one panic line when the file is free. Async-signal-safe: no allocation, no
// waiting. The caller passes the description in pieces, written as one line with one write.
void log_panic(const std::string_view* parts, std::size_t count) {
  const int fd = log_fd.load(std::memory_order_acquire);
  if (fd < 0) return;
  if (file_busy.exchange(true, std::memory_order_acquire)) {
    // Torn down in the middle of our own write: that line may be cut short.
    if (pthread_equal(file_owner.load(std::memory_order_relaxed), pthread_self()))
      file_poisoned.store(true, std::memory_order_release);
    return;
  }
  if (!file_poisoned.load(std::memory_order_acquire)) {
    char line[2048];
    std::size_t len = 0;
    auto append = [&](std::string_view s) {
      const std::size_t room = sizeof(line) - 1 - len;
      const std::size_t n = s.size() < room ? s.size() : room;
      ::memcpy(line + len, s.data(), n);
      len += n;
    };
    append("[tarnwick] PANIC: ");
    for (std::size_t i = 0; i < count; ++i) append(parts[i]);
    line[len++] = '\n';
    write_all(fd, line, len);
  }
  file_busy.store(false, std::memory_order_release);
}

// --- Fatal signals -------------------------------------------------------------------------

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr std::size_t kSignalCount = sizeof(kFatalSignals) / sizeof(kFatalSignals[0]);
struct sigaction previous_actions[kSignalCount];

// Room for the handler when a stack overflow is the fault being reported.
alignas(16) char alt_stack[64 * 1024];

const char* signal_name(int sig) {
  switch (sig) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGILL:
      return "SIGILL";
    case SIGFPE:
      return "SIGFPE";
    case SIGABRT:
      return "SIGABRT";
    default:
      return "?";
  }
}

// Formats into the end of `buf` and returns the text; no allocation, no locale.
std::string_view format_decimal(unsigned long value, char (&buf)[24]) {
  char* p = buf + sizeof(buf);
  do {
    *--p = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  return {p, static_cast<std::size_t>(buf + sizeof(buf) - p)};
}

std::string_view format_hex(std::uintptr_t value, char (&buf)[24]) {
  char* p = buf + sizeof(buf);
  do {
    *--p = "0123456789abcdef"[value & 0xf];
    value >>= 4;
  } while (value != 0);
  *--p = 'x';
  *--p = '0';
  return {p, static_cast<std::size_t>(buf + sizeof(buf) - p)};
}

void on_fatal_signal(int sig, siginfo_t* info, void*) {
  const int saved_errno = errno;
  std::size_t index = 0;
  while (index < kSignalCount && kFatalSignals[index] != sig) ++index;

  if (!(sig == SIGABRT && in_terminate_hook)) {
    char number[24];
    char address[24];
    std::string_view parts[6] = {"fatal signal ",
                                 format_decimal(static_cast<unsigned>(sig), number),
                                 " (",
                                 signal_name(sig),
                                 ")",
                                 {}};
    std::size_t count = 5;
    // A fault raised by the kernel carries the address that caused it.
    if (info != nullptr && info->si_code > 0 && sig != SIGABRT) {
      parts[4] = ") at address ";
      parts[5] = format_hex(reinterpret_cast<std::uintptr_t>(info->si_addr), address);
      count = 6;
    }
    log_panic(parts, count);
  }

  // Hand over to what was there before (normally the default action). A fault caused by an
  // instruction repeats when the handler returns and then meets that disposition with the
  // original context; a signal sent by a process (abort, kill) has to be sent again.
  if (index < kSignalCount) {
    ::sigaction(sig, &previous_actions[index], nullptr);
  } else {
    ::signal(sig, SIG_DFL);
  }
  if (info == nullptr || info->si_code <= 0) ::raise(sig);
  errno = saved_errno;
}

void install_signal_handlers() {
  stack_t current{};
  if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) != 0) {
    stack_t ours{};
    ours.ss_sp = alt_stack;
    ours.ss_size = sizeof(alt_stack);
    ::sigaltstack(&ours, nullptr);
  }
  for (std::size_t i = 0; i < kSignalCount; ++i) {
    struct sigaction action {};
    action.sa_sigaction = on_fatal_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
    ::sigaction(kFatalSignals[i], &action, &previous_actions[i]);
  }
}

// --- Uncaught exceptions -------------------------------------------------------------------

std::terminate_handler previous_terminate = nullptr;

[[noreturn]] void on_terminate() {
  in_terminate_hook = true;
  std::string_view parts[4];
  std::size_t count = 0;
  char* demangled = nullptr;
  if (std::type_info* type = abi::__cxa_current_exception_type(); type != nullptr) {
    int status = 0;
    demangled = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
    parts[count++] = "uncaught exception of type ";
    parts[count++] = demangled != nullptr ? demangled : type->name();
    try {
      std::rethrow_exception(std::current_exception());
    } catch (const std::exception& e) {
      parts[count++] = "\n";
      parts[count++] = e.what();
      log_panic(parts, count);
    } catch (...) {
      log_panic(parts, count);
    }
  } else {
    parts[count++] = "terminate called without an active exception";
    log_panic(parts, count);
  }
  std::free(demangled);
  if (previous_terminate != nullptr) previous_terminate();
  std::abort();
}

}  // namespace

std::string outside_text(std::string_view text) {
  std::size_t keep = text.size();
  if (keep > kOutsideTextLimit) {
    keep = kOutsideTextLimit;
    // Never end in the middle of a UTF-8 sequence: back off over continuation bytes.
    while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
  }
  std::string out;
  out.reserve(keep + 16);
  for (const char c : text.substr(0, keep)) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      default:
        break;
    }
    if (byte < 0x20 || byte == 0x7F) {
      constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    } else {
      out += c;
    }
  }
  if (keep < text.size()) out += "... (" + std::to_string(text.size()) + " bytes)";
  return out;
}

void log_line(std::string_view line) {
  if (!logging_enabled.load(std::memory_order_acquire)) return;
  if (sink_set.load(std::memory_order_acquire)) {
    line_sink()(line);
    return;
  }
  write_stderr_line(line);

  const int fd = log_fd.load(std::memory_order_acquire);
  if (fd < 0) return;
  std::string buf;
  buf.reserve(line.size() + 1);
  buf.append(line);
  buf.push_back('\n');

  std::lock_guard queue(file_queue);
  while (file_busy.exchange(true, std::memory_order_acquire)) {
    if (file_poisoned.load(std::memory_order_acquire)) return;
    std::this_thread::yield();
  }
  file_owner.store(pthread_self(), std::memory_order_relaxed);
  if (!file_poisoned.load(std::memory_order_acquire)) write_all(fd, buf.data(), buf.size());
  file_owner.store(pthread_t{}, std::memory_order_relaxed);
  file_busy.store(false, std::memory_order_release);
}

std::filesystem::path log_file_path_for(const std::filesystem::path& executable) {
  const std::filesystem::path folder = executable.parent_path();
  if (executable.empty() || folder.empty()) return "tarnwick.log";
  return folder / "tarnwick.log";
}

std::filesystem::path choose_log_file_path(const std::filesystem::path& beside,
                                           bool beside_writable, const char* xdg_data_home,
                                           const char* home) {
  if (beside_writable) return beside;
  std::filesystem::path data;
  if (xdg_data_home && xdg_data_home[0] == '/') {
    data = xdg_data_home;
  } else if (home && home[0] == '/') {
    data = std::filesystem::path(home) / ".local/share";
  } else {
    return beside;
  }
  return data / "tarnwick" / "tarnwick.log";
}

std::filesystem::path log_file_path() {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  const std::filesystem::path beside = log_file_path_for(ec ? std::filesystem::path() : exe);
  const std::filesystem::path folder =
      beside.has_parent_path() ? beside.parent_path() : std::filesystem::path(".");
  return choose_log_file_path(beside, ::access(folder.c_str(), W_OK) == 0,
                              std::getenv("XDG_DATA_HOME"), std::getenv("HOME"));
}

void log_line_to(const std::function<void(std::string_view)>& sink, std::string_view line) {
  if (sink) {
    sink(line);
  } else {
    log_line(line);
  }
}

void start_logging_to(std::function<void(std::string_view)> sink) {
  line_sink() = std::move(sink);
  sink_set.store(true, std::memory_order_release);
  logging_enabled.store(true, std::memory_order_release);
}

void start_logging() {
  logging_enabled.store(true, std::memory_order_release);
  const std::filesystem::path path = log_file_path();
  // The data folder's file may be the first thing in that folder.
  if (path.has_parent_path()) {
    std::error_code ignored;
    std::filesystem::create_directories(path.parent_path(), ignored);
  }
  // O_NOFOLLOW: the process may run as root, and a link planted in the executable's folder
  // must not turn the append into a write to some other file.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    const int err = errno;
    write_stderr_line(fmt::format("[tarnwick] failed to open log file at {}: {}", path.string(),
                                  std::system_category().message(err)));
    return;
  }
  int expected = -1;
  if (!log_fd.compare_exchange_strong(expected, fd, std::memory_order_acq_rel)) ::close(fd);
  write_stderr_line(fmt::format("[tarnwick] logging to {}", path.string()));
}

void install_panic_hook() {
  // Installing twice would make the hook its own predecessor and loop on the hand-over.
  static std::once_flag once;
  std::call_once(once, [] {
    previous_terminate = std::set_terminate(on_terminate);
    install_signal_handlers();
  });
}

}  // namespace tarnwick_core
