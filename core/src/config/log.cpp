#include "config/log.hpp"

#include <cxxabi.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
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

// The log file. Replaced only when it is moved aside at its size (by this process or another
// one writing the same file), under the file lock below; the descriptor it replaces is closed
// then, as no other thread can be writing to it.
std::atomic<int> log_fd{-1};
// Where the file is, for the move; written before log_fd and never after.
std::string log_path;
// The size at which the file moves to its older name; 0 once a move failed, so that a folder
// that does not let it move costs one try, not one per line.
std::atomic<std::uint64_t> rotate_at{0};

// The local time's offset from UTC as of the last ordinary line: a panic inside a signal
// handler may not ask the time zone (localtime_r takes a lock), so it uses this one.
std::atomic<long> utc_offset{0};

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

// "YYYY-MM-DD HH:MM:SS.mmm+HH:MM " for a moment and an offset from UTC, into `out`; its
// length. Plain arithmetic, no locale and no allocation, so a signal handler may use it.
std::size_t format_stamp(std::int64_t seconds, long millis, long offset, char* out) {
  std::int64_t local = seconds + offset;
  std::int64_t days = local / 86400;
  std::int64_t rest = local % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  // Days since 1970-01-01 to a civil date (proleptic Gregorian).
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const std::int64_t doe = days - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);

  char* p = out;
  auto digits = [&p](std::int64_t value, int width) {
    for (int i = width - 1; i >= 0; --i) {
      p[i] = static_cast<char>('0' + value % 10);
      value /= 10;
    }
    p += width;
  };
  digits(year, 4);
  *p++ = '-';
  digits(month, 2);
  *p++ = '-';
  digits(day, 2);
  *p++ = ' ';
  digits(rest / 3600, 2);
  *p++ = ':';
  digits(rest / 60 % 60, 2);
  *p++ = ':';
  digits(rest % 60, 2);
  *p++ = '.';
  digits(millis, 3);
  const long away = offset < 0 ? -offset : offset;
  *p++ = offset < 0 ? '-' : '+';
  digits(away / 3600, 2);
  *p++ = ':';
  digits(away / 60 % 60, 2);
  *p++ = ' ';
  return static_cast<std::size_t>(p - out);
}

// The stamp of this moment. Asks the time zone for the offset (the one of this moment, so a
// change to summer time shows at once) and keeps it for a panic's line.
std::size_t stamp_now(char* out) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  long offset = utc_offset.load(std::memory_order_relaxed);
  if (::localtime_r(&now.tv_sec, &local) != nullptr) {
    offset = local.tm_gmtoff;
    utc_offset.store(offset, std::memory_order_relaxed);
  }
  return format_stamp(now.tv_sec, now.tv_nsec / 1'000'000, offset, out);
}

// The same for a signal handler: the clock is async-signal-safe, the offset is the last one.
std::size_t stamp_in_handler(char* out) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return format_stamp(now.tv_sec, now.tv_nsec / 1'000'000,
                      utc_offset.load(std::memory_order_relaxed), out);
}

// The line as it is written: the time, the line, the newline.
std::string stamped(std::string_view line) {
  char stamp[kLogTimeWidth + 8];
  const std::size_t n = stamp_now(stamp);
  std::string buf;
  buf.reserve(n + line.size() + 1);
  buf.append(stamp, n);
  buf.append(line);
  buf.push_back('\n');
  return buf;
}

void write_stderr(const std::string& buf) {
  std::lock_guard lock(stderr_lock);
  write_all(STDERR_FILENO, buf.data(), buf.size());
}

void write_stderr_line(std::string_view line) {
  write_stderr(stamped(line));
}

// Moves a full log file to its older name and opens a new one, or, when another process
// writing the same file moved it already, opens the new one it made. Runs with `file_busy`
// held. Two processes agree through an flock on the full file: the first moves it, the second
// finds the name on another file and only reopens.
void rotate_if_full(int fd) {
  const std::uint64_t limit = rotate_at.load(std::memory_order_relaxed);
  struct stat open_file {};
  if (limit == 0 || ::fstat(fd, &open_file) != 0 || !S_ISREG(open_file.st_mode) ||
      static_cast<std::uint64_t>(open_file.st_size) < limit)
    return;
  while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
  struct stat named {};
  const bool same = ::stat(log_path.c_str(), &named) == 0 && named.st_dev == open_file.st_dev &&
                    named.st_ino == open_file.st_ino;
  if (same) {
    const std::string older = log_path + ".1";
    if (::rename(log_path.c_str(), older.c_str()) != 0) {
      const int err = errno;
      rotate_at.store(0, std::memory_order_relaxed);
      ::flock(fd, LOCK_UN);
      write_stderr_line(
          fmt::format("[tarnwick] cannot move the full log file to {}: {} - it "
                      "keeps growing",
                      older, std::system_category().message(err)));
      return;
    }
  }
  const int fresh =
      ::open(log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fresh >= 0 && same) {
    // The new file is the old one's kind: a log a group was let read stays readable to it.
    (void)::fchmod(fresh, open_file.st_mode & 07777);
    (void)!::fchown(fresh, open_file.st_uid, open_file.st_gid);
  }
  ::flock(fd, LOCK_UN);
  if (fresh < 0) return;  // the lines go on to the older file
  log_fd.store(fresh, std::memory_order_release);
  ::close(fd);
}

// Records one panic line when the file is free. Async-signal-safe: no allocation, no
// waiting. The caller passes the description in pieces, written as one line with one write.
void log_panic(const std::string_view* parts, std::size_t count) {
  if (log_fd.load(std::memory_order_acquire) < 0) return;
  if (file_busy.exchange(true, std::memory_order_acquire)) {
    // Torn down in the middle of our own write: that line may be cut short.
    if (pthread_equal(file_owner.load(std::memory_order_relaxed), pthread_self()))
      file_poisoned.store(true, std::memory_order_release);
    return;
  }
  if (!file_poisoned.load(std::memory_order_acquire)) {
    char line[2048];
    std::size_t len = stamp_in_handler(line);
    auto append = [&](std::string_view s) {
      const std::size_t room = sizeof(line) - 1 - len;
      const std::size_t n = s.size() < room ? s.size() : room;
      ::memcpy(line + len, s.data(), n);
      len += n;
    };
    append("[tarnwick] PANIC: ");
    for (std::size_t i = 0; i < count; ++i) append(parts[i]);
    line[len++] = '\n';
    // Read only now: a move of the full file replaces the descriptor under the lock.
    write_all(log_fd.load(std::memory_order_acquire), line, len);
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

std::optional<std::string_view> line_after_time(std::string_view line) {
  // "YYYY-MM-DD HH:MM:SS.mmm+HH:MM ": digits where the stamp has digits, the rest as written.
  static constexpr std::string_view kShape = "0000-00-00 00:00:00.000+00:00 ";
  static_assert(kShape.size() == kLogTimeWidth);
  if (line.size() < kLogTimeWidth) return std::nullopt;
  for (std::size_t i = 0; i < kLogTimeWidth; ++i) {
    const char want = kShape[i];
    const char got = line[i];
    const bool fits = want == '0'   ? (got >= '0' && got <= '9')
                      : want == '+' ? (got == '+' || got == '-')
                                    : got == want;
    if (!fits) return std::nullopt;
  }
  return line.substr(kLogTimeWidth);
}

std::string start_line(std::string_view program, std::string_view version,
                       const std::filesystem::path& folder, std::string_view folder_kind) {
  const uid_t uid = ::geteuid();
  std::string user = std::to_string(uid);
  passwd entry{};
  passwd* found = nullptr;
  char text[4096];
  if (::getpwuid_r(uid, &entry, text, sizeof text, &found) == 0 && found != nullptr)
    user = fmt::format("{} ({})", found->pw_name, uid);
  return fmt::format("[tarnwick] {} {} started: process {}, user {}, {} {}", program, version,
                     ::getpid(), user, folder_kind,
                     folder.empty() ? std::string("(none)") : folder.string());
}

void log_line(std::string_view line) {
  if (!logging_enabled.load(std::memory_order_acquire)) return;
  if (sink_set.load(std::memory_order_acquire)) {
    line_sink()(line);
    return;
  }
  const std::string buf = stamped(line);
  write_stderr(buf);

  if (log_fd.load(std::memory_order_acquire) < 0) return;
  std::lock_guard queue(file_queue);
  while (file_busy.exchange(true, std::memory_order_acquire)) {
    if (file_poisoned.load(std::memory_order_acquire)) return;
    std::this_thread::yield();
  }
  file_owner.store(pthread_self(), std::memory_order_relaxed);
  if (!file_poisoned.load(std::memory_order_acquire)) {
    rotate_if_full(log_fd.load(std::memory_order_acquire));
    write_all(log_fd.load(std::memory_order_acquire), buf.data(), buf.size());
  }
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

void start_logging(std::uint64_t rotate_size) {
  start_logging_at(log_file_path(), rotate_size);
}

void start_logging_at(const std::filesystem::path& path, std::uint64_t rotate_size) {
  logging_enabled.store(true, std::memory_order_release);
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
  if (log_fd.load(std::memory_order_acquire) == expected) {
    log_path = path.string();
    rotate_at.store(rotate_size, std::memory_order_relaxed);
  }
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
