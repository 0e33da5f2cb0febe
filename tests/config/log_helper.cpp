// A small program for the log tests: each mode starts logging the way the process entry
// does and then logs, crashes or races as asked, so the tests can watch the log file that
// lands next to this executable.
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "config/log.hpp"

namespace {

using tarnwick_core::log_line;

int count_open_fds() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// A line long enough that a torn write would show, tagged with its writer and number.
std::string tagged_line(char tag, int i) {
  return "[tarnwick] writer " + std::string(1, tag) + " line " + std::to_string(i) + " " +
         std::string(300, tag);
}

// The sanitizer build would report these before the fault happens; the point is the fault.
[[noreturn]] __attribute__((no_sanitize("undefined"))) void null_deref() {
  volatile int* p = nullptr;
  *p = 1;
  std::abort();
}

__attribute__((no_sanitize("undefined"), noinline)) int divide(int dividend, int divisor) {
  return dividend / divisor;
}

void log_forever() {
  for (int i = 0;; ++i) log_line(tagged_line('w', i));
}

int run(const std::vector<std::string_view>& args) {
  const std::string_view mode = args.at(0);
  const bool hook = !(args.size() > 1 && args[1] == "--no-hook");

  if (mode == "before-start") {
    log_line("[tarnwick] too early");
    tarnwick_core::start_logging();
    log_line("[tarnwick] after start");
    return 0;
  }

  if (mode == "twice") {
    tarnwick_core::start_logging();
    // Move the first file aside: a second open would create a fresh tarnwick.log.
    const auto path = tarnwick_core::log_file_path();
    std::filesystem::rename(path, path.string() + ".first");
    const int before = count_open_fds();
    tarnwick_core::start_logging();
    const int after = count_open_fds();
    log_line("[tarnwick] after second start");
    std::printf("fds %d %d\n", before, after);
    return 0;
  }

  // "rotate SIZE N TAG": N lines of writer TAG into a file that moves aside at SIZE bytes.
  if (mode == "rotate") {
    tarnwick_core::start_logging(std::stoull(std::string(args.at(1))));
    const int n = std::atoi(std::string(args.at(2)).c_str());
    for (int i = 0; i < n; ++i) log_line(tagged_line(args.at(3).at(0), i));
    return 0;
  }

  tarnwick_core::start_logging();
  if (hook) tarnwick_core::install_panic_hook();

  if (mode == "start") {
    log_line(tarnwick_core::start_line("Tarnwick", "0.18.0", std::string(args.at(1)),
                                       "configuration folder"));
    return 0;
  }

  if (mode == "lines") {
    for (std::size_t i = 1; i < args.size(); ++i) log_line(args[i]);
    return 0;
  }
  if (mode == "threads") {
    const int n = std::atoi(std::string(args.at(1)).c_str());
    auto writer = [n](char tag) {
      for (int i = 0; i < n; ++i) log_line(tagged_line(tag, i));
    };
    std::thread a(writer, 'a');
    std::thread b(writer, 'b');
    a.join();
    b.join();
    return 0;
  }
  if (mode == "throw-exception") throw std::runtime_error("helper gave up");
  if (mode == "throw-int") throw 42;
  if (mode == "terminate") std::terminate();
  if (mode == "null-deref") null_deref();
  if (mode == "abort") std::abort();
  if (mode == "divide") {
    volatile int seven = 7;
    volatile int zero = 0;
    return divide(seven, zero);
  }

  // The log file is a pipe nobody drains, so a writer blocks inside log_line holding the
  // file lock. A panic must still end the process rather than wait for that lock.
  if (mode == "panic-while-other-thread-writes") {
    std::thread writer(log_forever);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    null_deref();
  }
  if (mode == "panic-inside-own-write") {
    std::thread writer(log_forever);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    pthread_kill(writer.native_handle(), SIGSEGV);
    writer.join();
    return 0;
  }

  std::fprintf(stderr, "unknown mode\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // The crash modes must not leave core files in the test's folder.
  const rlimit no_core{0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
  if (argc < 2) return 2;
  return run(std::vector<std::string_view>(argv + 1, argv + argc));
}
