#include "config/log.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/rounds.hpp"
#include "support/temp_dir.hpp"

namespace tarnwick_core {
namespace {

namespace fs = std::filesystem;

using tarnwick_test::kSanitized;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1))
    ++n;
  return n;
}

// The text with the time taken off the front of each line; a line without one is marked, so
// that a comparison with the expected lines shows it.
std::string untimed(const std::string& text) {
  std::string out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const std::optional<std::string_view> rest = line_after_time(line);
    out += rest ? std::string(*rest) : "<no time> " + line;
    out += '\n';
  }
  return out;
}

// "signal N" or "exit N": how a child ended, comparable between two runs.
std::string describe(int status) {
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  return "status " + std::to_string(status);
}

struct Outcome {
  pid_t pid = 0;
  int status = 0;
  std::string out;
  std::string err;
};

// The helper runs from its own folder, so its log file is <folder>/bin/tarnwick.log;
// its standard output and error are captured beside that folder.
class LogChild : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(bin());
    fs::copy_file(TARNWICK_LOG_HELPER, helper());
  }

  fs::path bin() const { return tmp_ / "bin"; }
  fs::path helper() const { return bin() / "tarnwick"; }
  fs::path log_file() const { return bin() / "tarnwick.log"; }

  Outcome run(const std::vector<std::string>& args, uid_t run_as = 0) {
    return wait_child(start_child(args, run_as));
  }

  // The helper started with `args`; its output goes to files of `tag`, so that several may run
  // at once.
  pid_t start_child(const std::vector<std::string>& args, uid_t run_as = 0,
                    const std::string& tag = {}) {
    const fs::path out_path = tmp_ / ("stdout" + tag);
    const fs::path err_path = tmp_ / ("stderr" + tag);
    std::vector<std::string> argv_text{helper().string()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    const pid_t pid = ::fork();
    if (pid == 0) {
      const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
      const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
      if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(120);
      if (::chdir(tmp_.path().c_str()) != 0) ::_exit(121);
      if (run_as != 0 && (::setgid(run_as) != 0 || ::setuid(run_as) != 0)) ::_exit(122);
      ::execv(argv[0], argv.data());
      ::_exit(123);
    }
    EXPECT_GT(pid, 0);
    return pid;
  }

  Outcome wait_child(pid_t pid, const std::string& tag = {}) {
    Outcome outcome;
    outcome.pid = pid;
    EXPECT_EQ(::waitpid(pid, &outcome.status, 0), pid);
    outcome.out = read_file(tmp_ / ("stdout" + tag));
    outcome.err = read_file(tmp_ / ("stderr" + tag));
    return outcome;
  }

  tarnwick_test::TempDir tmp_;
};

TEST(OutsideText, ControlCharactersAreEscapedAndLongTextsCut) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"laptop", "laptop"},
      {"a\n[tarnwick] forged line", "a\\n[tarnwick] forged line"},
      {"cr\rtab\tesc\x1b[2Jdel\x7f", "cr\\rtab\\tesc\\x1b[2Jdel\\x7f"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},  // UTF-8 stays as it is
      {std::string(kOutsideTextLimit, 'x'), std::string(kOutsideTextLimit, 'x')},
      {std::string(100'000, 'x'), std::string(kOutsideTextLimit, 'x') + "... (100000 bytes)"},
      // A cut never splits a character: the euro sign that would straddle it goes whole.
      {std::string(kOutsideTextLimit - 1, 'x') + "\xe2\x82\xac",
       std::string(kOutsideTextLimit - 1, 'x') + "... (258 bytes)"},
  };
  for (const auto& c : cases) EXPECT_EQ(outside_text(c.in), c.out) << c.in.substr(0, 40);
}

TEST(LogFilePath, NextToTheExecutableOrBareName) {
  const std::pair<const char*, const char*> cases[] = {
      {"/opt/tarnwick/bin/tarnwick", "/opt/tarnwick/bin/tarnwick.log"},
      {"/tarnwick", "/tarnwick.log"},
      {"relative/tarnwick", "relative/tarnwick.log"},
      {"tarnwick", "tarnwick.log"},  // no parent folder
      {"", "tarnwick.log"},          // executable unknown
  };
  for (auto [exe, expected] : cases) EXPECT_EQ(log_file_path_for(exe), fs::path(expected)) << exe;
  EXPECT_EQ(log_file_path(), fs::read_symlink("/proc/self/exe").parent_path() / "tarnwick.log");
}

// An installed program's folder is not the user's: the log then goes to the user's data folder.
TEST(LogFilePath, AFolderThatMayNotBeWrittenGivesTheUsersDataFolder) {
  const fs::path beside = "/usr/local/bin/tarnwick.log";
  struct Case {
    bool writable;
    const char* xdg;
    const char* home;
    const char* expected;
  };
  const Case cases[] = {
      {true, "/x/data", "/home/a", "/usr/local/bin/tarnwick.log"},
      {false, "/x/data", "/home/a", "/x/data/tarnwick/tarnwick.log"},
      {false, nullptr, "/home/a", "/home/a/.local/share/tarnwick/tarnwick.log"},
      {false, "relative", "/home/a", "/home/a/.local/share/tarnwick/tarnwick.log"},
      {false, "", "/home/a", "/home/a/.local/share/tarnwick/tarnwick.log"},
      {false, nullptr, nullptr, "/usr/local/bin/tarnwick.log"},
      {false, nullptr, "", "/usr/local/bin/tarnwick.log"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(choose_log_file_path(beside, c.writable, c.xdg, c.home), fs::path(c.expected))
        << c.writable << " " << (c.xdg ? c.xdg : "(unset)") << " " << (c.home ? c.home : "(unset)");
  }
}

TEST_F(LogChild, LinesGoToStandardErrorAndTheFile) {
  const Outcome o = run({"lines", "[tarnwick] one", "[tarnwick] two"});
  EXPECT_EQ(describe(o.status), "exit 0");
  // The start-up message goes to standard error only.
  EXPECT_EQ(untimed(o.err),
            "[tarnwick] logging to " + log_file().string() + "\n[tarnwick] one\n[tarnwick] two\n");
  EXPECT_EQ(untimed(read_file(log_file())), "[tarnwick] one\n[tarnwick] two\n");

  const mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat st {};
  ASSERT_EQ(::stat(log_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);

  // Appends, never truncates.
  run({"lines", "[tarnwick] three"});
  EXPECT_EQ(untimed(read_file(log_file())), "[tarnwick] one\n[tarnwick] two\n[tarnwick] three\n");
}

TEST_F(LogChild, LineBeforeStartIsWrittenNowhere) {
  const Outcome o = run({"before-start"});
  EXPECT_EQ(describe(o.status), "exit 0");
  EXPECT_EQ(o.err.find("too early"), std::string::npos) << o.err;
  EXPECT_NE(o.err.find("[tarnwick] after start\n"), std::string::npos) << o.err;
  EXPECT_EQ(untimed(read_file(log_file())), "[tarnwick] after start\n");
}

TEST_F(LogChild, UnopenableFileLeavesStandardErrorLogging) {
  struct Case {
    const char* name;
    const char* error;
  };
  const Case cases[] = {
      {"directory in the way", "Is a directory"},
      {"planted symlink", "Too many levels of symbolic links"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(log_file(), ec);
    fs::permissions(bin(), fs::perms::owner_all, fs::perm_options::replace);
    const fs::path victim = tmp_ / "victim";
    std::ofstream(victim) << "untouched\n";

    const std::string name = c.name;
    if (name == "directory in the way") {
      fs::create_directory(log_file());
    } else {
      fs::create_symlink(victim, log_file());
    }

    const Outcome o = run({"lines", "[tarnwick] still on stderr"});
    EXPECT_EQ(describe(o.status), "exit 0") << o.err;
    EXPECT_EQ(untimed(o.err), "[tarnwick] failed to open log file at " + log_file().string() +
                                  ": " + c.error + "\n[tarnwick] still on stderr\n");
    EXPECT_EQ(read_file(victim), "untouched\n");
    fs::permissions(tmp_.path(), fs::perms(0700), fs::perm_options::replace);
  }
}

// An installed program may not write the folder it lies in: its log goes to the user's data
// folder instead of nowhere.
TEST_F(LogChild, AFolderThatMayNotBeWrittenLogsToTheUsersDataFolder) {
  // Root writes anywhere, so the child drops to an unprivileged user.
  fs::permissions(bin(), fs::perms(0555), fs::perm_options::replace);
  uid_t run_as = 0;
  if (::geteuid() == 0) {
    run_as = 65534;
    fs::permissions(tmp_.path(), fs::perms(0777), fs::perm_options::replace);
  }
  const fs::path data = tmp_ / "data";
  const char* before = std::getenv("XDG_DATA_HOME");
  const std::optional<std::string> saved =
      before ? std::optional<std::string>(before) : std::nullopt;
  ::setenv("XDG_DATA_HOME", data.c_str(), 1);
  const Outcome o = run({"lines", "[tarnwick] in the data folder"}, run_as);
  if (saved) {
    ::setenv("XDG_DATA_HOME", saved->c_str(), 1);
  } else {
    ::unsetenv("XDG_DATA_HOME");
  }
  fs::permissions(tmp_.path(), fs::perms(0700), fs::perm_options::replace);
  fs::permissions(bin(), fs::perms::owner_all, fs::perm_options::replace);

  const fs::path file = data / "tarnwick" / "tarnwick.log";
  EXPECT_EQ(describe(o.status), "exit 0") << o.err;
  EXPECT_EQ(untimed(o.err),
            "[tarnwick] logging to " + file.string() + "\n[tarnwick] in the data folder\n");
  EXPECT_EQ(untimed(read_file(file)), "[tarnwick] in the data folder\n");
  EXPECT_FALSE(fs::exists(log_file()));
}

TEST_F(LogChild, SecondStartKeepsTheFirstFile) {
  const Outcome o = run({"twice"});
  EXPECT_EQ(describe(o.status), "exit 0") << o.err;
  // The second file was opened and closed again: no descriptor left behind.
  int before = -1, after = -2;
  ASSERT_EQ(std::sscanf(o.out.c_str(), "fds %d %d", &before, &after), 2) << o.out;
  EXPECT_EQ(before, after);
  EXPECT_EQ(untimed(read_file(bin() / "tarnwick.log.first")), "[tarnwick] after second start\n");
  EXPECT_TRUE(fs::exists(log_file()));
  EXPECT_EQ(read_file(log_file()), "");
  EXPECT_EQ(count(o.err, "[tarnwick] logging to "), 2u);
}

struct PanicCase {
  const char* mode;
  const char* line;  // what the log file holds afterwards
  int signal;        // how the process ends without sanitizers
  const char* default_report;
};

void PrintTo(const PanicCase& c, std::ostream* os) {
  *os << c.mode;
}

class Panic : public LogChild, public ::testing::WithParamInterface<PanicCase> {};

TEST_P(Panic, IsRecordedAndEndsTheProcessAsBefore) {
  const PanicCase& c = GetParam();
  const Outcome hooked = run({c.mode});
  // A panic's line has its time too, though it is written inside a signal handler (an
  // exception's message may go on over more lines, as its text has them).
  const std::string log = read_file(log_file());
  const std::optional<std::string_view> after_time = line_after_time(log);
  ASSERT_TRUE(after_time.has_value()) << log;
  EXPECT_TRUE(after_time->starts_with(c.line)) << log;
  EXPECT_EQ(count(log, "[tarnwick] PANIC: "), 1u) << log;
  EXPECT_NE(hooked.err.find(c.default_report), std::string::npos) << hooked.err;

  fs::remove(log_file());
  const Outcome plain = run({c.mode, "--no-hook"});
  EXPECT_EQ(read_file(log_file()), "");
  EXPECT_EQ(describe(hooked.status), describe(plain.status));
  // Under the sanitizers their own fault handlers take over after ours and end the process.
  if (!kSanitized) {
    EXPECT_EQ(describe(hooked.status), "signal " + std::to_string(c.signal));
  }
}

INSTANTIATE_TEST_SUITE_P(
    LogChild, Panic,
    ::testing::Values(
        PanicCase{"throw-exception",
                  "[tarnwick] PANIC: uncaught exception of type std::runtime_error\n"
                  "helper gave up\n",
                  SIGABRT, "what():  helper gave up"},
        // Not a std::exception: no message, only where it came from.
        PanicCase{"throw-int", "[tarnwick] PANIC: uncaught exception of type int\n", SIGABRT,
                  "terminate called after throwing an instance of 'int'"},
        PanicCase{"terminate", "[tarnwick] PANIC: terminate called without an active exception\n",
                  SIGABRT, "terminate called without an active exception"},
        PanicCase{"null-deref", "[tarnwick] PANIC: fatal signal 11 (SIGSEGV) at address 0x0\n",
                  SIGSEGV, ""},
        PanicCase{"abort", "[tarnwick] PANIC: fatal signal 6 (SIGABRT)\n", SIGABRT, ""},
        PanicCase{"divide", "[tarnwick] PANIC: fatal signal 8 (SIGFPE) at address 0x", SIGFPE, ""}),
    [](const ::testing::TestParamInfo<PanicCase>& param) {
      std::string name = param.param.mode;
      std::erase(name, '-');
      return name;
    });

// The log file is a pipe that nobody drains: a writer blocks inside log_line holding the file
// lock. A panic on another thread, or on that very thread, must end the process anyway.
TEST_F(LogChild, PanicNeverWaitsForTheFileLock) {
  for (const char* mode : {"panic-while-other-thread-writes", "panic-inside-own-write"}) {
    SCOPED_TRACE(mode);
    std::error_code ec;
    fs::remove(log_file(), ec);
    ASSERT_EQ(::mkfifo(log_file().c_str(), 0600), 0);
    const int reader = ::open(log_file().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    const Outcome hooked = run({mode});
    const Outcome plain = run({mode, "--no-hook"});
    ::close(reader);
    EXPECT_EQ(describe(hooked.status), describe(plain.status));
    if (!kSanitized) {
      EXPECT_EQ(describe(hooked.status), "signal " + std::to_string(SIGSEGV));
    }
  }
}

std::string tagged_line(char tag, int i) {
  return "[tarnwick] writer " + std::string(1, tag) + " line " + std::to_string(i) + " " +
         std::string(300, tag);
}

TEST_F(LogChild, ConcurrentLinesStayWhole) {
  constexpr int kLines = 2000;
  const Outcome o = run({"threads", std::to_string(kLines)});
  ASSERT_EQ(describe(o.status), "exit 0") << o.err;

  std::set<std::string> expected;
  for (int i = 0; i < kLines; ++i) {
    expected.insert(tagged_line('a', i));
    expected.insert(tagged_line('b', i));
  }
  auto lines_of = [](const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  };
  const auto file_lines = lines_of(untimed(read_file(log_file())));
  EXPECT_EQ(std::set<std::string>(file_lines.begin(), file_lines.end()), expected);
  EXPECT_EQ(file_lines.size(), expected.size());

  auto err_lines = lines_of(untimed(o.err));
  ASSERT_FALSE(err_lines.empty());
  err_lines.erase(err_lines.begin());  // "[tarnwick] logging to ..."
  EXPECT_EQ(std::set<std::string>(err_lines.begin(), err_lines.end()), expected);
  EXPECT_EQ(err_lines.size(), expected.size());
}

TEST(LogTime, OnlyAWholeTimeInFrontCounts) {
  const struct {
    std::string line;
    std::optional<std::string> rest;
  } cases[] = {
      {"2026-12-18 06:13:56.123+01:00 [tarnwick] a", "[tarnwick] a"},
      {"1999-01-02 23:59:59.000-09:30 [tarnwick] b", "[tarnwick] b"},
      {"2026-12-18 06:13:56.123+01:00 ", ""},
      {"[tarnwick] no time", std::nullopt},
      {"2026-12-18 06:13:56 [tarnwick] no milliseconds", std::nullopt},
      {"2026-12-18 06:13:56.123 [tarnwick] no offset", std::nullopt},
      {"2026-12-18T06:13:56.123+01:00 [tarnwick] another shape", std::nullopt},
      {"2026-12-18 06:13:56.123+01:00[tarnwick] no space", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const std::optional<std::string_view> rest = line_after_time(c.line);
    EXPECT_EQ(rest ? std::optional<std::string>(*rest) : std::nullopt, c.rest) << c.line;
  }
}

// Seconds since the epoch that a written time stands for, read back with its own offset.
std::optional<double> epoch_of(std::string_view line) {
  int y, mo, d, h, mi, sec, ms, oh, om;
  char sign;
  const std::string text(line.substr(0, kLogTimeWidth));
  if (std::sscanf(text.c_str(), "%4d-%2d-%2d %2d:%2d:%2d.%3d%c%2d:%2d", &y, &mo, &d, &h, &mi, &sec,
                  &ms, &sign, &oh, &om) != 10)
    return std::nullopt;
  std::tm t{};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = sec;
  const long offset = (sign == '-' ? -1 : 1) * (oh * 3600L + om * 60L);
  return static_cast<double>(::timegm(&t) - offset) + ms / 1000.0;
}

// The time is the local one, with its offset, to the millisecond: a zone off UTC by a part of
// an hour (and one west of it) shows a UTC stamp or a wrong sign at once.
TEST_F(LogChild, EveryLineHasTheLocalTimeToTheMillisecond) {
  const char* saved = std::getenv("TZ");
  const std::optional<std::string> before_tz =
      saved ? std::optional<std::string>(saved) : std::nullopt;
  const struct {
    const char* zone;
    const char* offset;
  } zones[] = {{"UTC0", "+00:00"}, {"<+0545>-5:45", "+05:45"}, {"<-0930>9:30", "-09:30"}};
  for (const auto& z : zones) {
    SCOPED_TRACE(z.zone);
    std::error_code ec;
    fs::remove(log_file(), ec);
    ::setenv("TZ", z.zone, 1);
    const auto now = [] {
      return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
          .count();
    };
    const double before = now();
    const Outcome o = run({"lines", "[tarnwick] one", "[tarnwick] two"});
    const double after = now();
    ASSERT_EQ(describe(o.status), "exit 0") << o.err;
    std::istringstream lines(read_file(log_file()) + o.err);
    int seen = 0;
    for (std::string line; std::getline(lines, line); ++seen) {
      ASSERT_TRUE(line_after_time(line).has_value()) << line;
      EXPECT_EQ(line.substr(23, 6), z.offset) << line;
      const std::optional<double> at = epoch_of(line);
      ASSERT_TRUE(at.has_value()) << line;
      // The stamp is cut to the millisecond, never rounded up past the moment.
      EXPECT_GE(*at, before - 0.001) << line;
      EXPECT_LE(*at, after) << line;
    }
    EXPECT_EQ(seen, 5);  // two in the file; the start-up message and the two on stderr
  }
  if (before_tz) {
    ::setenv("TZ", before_tz->c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
}

// The start's line says which process of whom with which folder, so that a log of many starts
// (the program's, a second user's) shows where each begins.
TEST_F(LogChild, AStartWritesOneLineWithVersionProcessUserAndFolder) {
  const Outcome o = run({"start", "/home/ann/.local/share/tarnwick"});
  ASSERT_EQ(describe(o.status), "exit 0") << o.err;
  const passwd* me = ::getpwuid(::geteuid());
  ASSERT_NE(me, nullptr);
  const std::string expected = fmt::format(
      "[tarnwick] Tarnwick 0.18.0 started: process {}, user {} ({}), configuration folder "
      "/home/ann/.local/share/tarnwick\n",
      o.pid, me->pw_name, ::geteuid());
  EXPECT_EQ(untimed(read_file(log_file())), expected);
}

std::vector<std::string> lines_in(const fs::path& file) {
  std::vector<std::string> lines;
  std::istringstream in(read_file(file));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A file left to grow moves aside at its size: the log holds the newest lines in two files, the
// older one replaced at each move, and the new file keeps the mode the old one was given (a
// log a group may read stays readable to it).
TEST_F(LogChild, AtItsSizeTheFileMovesToOneOlderFile) {
  constexpr int kSize = 4096;
  constexpr int kLines = 60;  // about five files' worth
  const fs::path older = bin() / "tarnwick.log.1";
  ASSERT_EQ(::close(::open(log_file().c_str(), O_WRONLY | O_CREAT, 0600)), 0);
  ASSERT_EQ(::chmod(log_file().c_str(), 0640), 0);
  const Outcome o = run({"rotate", std::to_string(kSize), std::to_string(kLines), "r"});
  ASSERT_EQ(describe(o.status), "exit 0") << o.err;

  std::vector<std::string> kept = lines_in(older);
  const std::vector<std::string> newest = lines_in(log_file());
  kept.insert(kept.end(), newest.begin(), newest.end());
  // The newest lines, in order and whole, up to the last one written; nothing older than the
  // one older file.
  ASSERT_FALSE(kept.empty());
  const std::size_t first = kLines - kept.size();
  for (std::size_t i = 0; i < kept.size(); ++i) {
    const std::optional<std::string_view> rest = line_after_time(kept[i]);
    ASSERT_TRUE(rest.has_value()) << kept[i];
    EXPECT_EQ(*rest, tagged_line('r', static_cast<int>(first + i)));
  }
  const std::size_t line_size = kept.back().size() + 1;
  EXPECT_GE(fs::file_size(older), kSize);
  EXPECT_LT(fs::file_size(older), kSize + line_size);
  EXPECT_LT(fs::file_size(log_file()), kSize + line_size);
  EXPECT_FALSE(fs::exists(bin() / "tarnwick.log.2"));
  EXPECT_EQ(fs::status(log_file()).permissions(), fs::perms(0640));
}

// Two processes writing one file (two starts of the program, a tool beside it): one move at the
// size, and the other process follows the name to the new file; every line is whole and in
// one of the two files exactly once.
TEST_F(LogChild, TwoWritersShareOneMoveOfTheFile) {
  constexpr int kLines = 150;       // each: about 100 KiB in all
  constexpr int kSize = 64 * 1024;  // one move, no second one
  const std::vector<std::string> rotate = {"rotate", std::to_string(kSize), std::to_string(kLines)};
  auto with_tag = [&](const char* tag) {
    std::vector<std::string> args = rotate;
    args.emplace_back(tag);
    return args;
  };
  const pid_t a = start_child(with_tag("a"), 0, "a");
  const pid_t b = start_child(with_tag("b"), 0, "b");
  ASSERT_EQ(describe(wait_child(a, "a").status), "exit 0");
  ASSERT_EQ(describe(wait_child(b, "b").status), "exit 0");

  std::multiset<std::string> seen;
  for (const fs::path& file : {bin() / "tarnwick.log.1", log_file()}) {
    for (const std::string& line : lines_in(file)) {
      const std::optional<std::string_view> rest = line_after_time(line);
      ASSERT_TRUE(rest.has_value()) << line.substr(0, 80);
      seen.emplace(*rest);
    }
  }
  std::multiset<std::string> expected;
  for (int i = 0; i < kLines; ++i) {
    expected.insert(tagged_line('a', i));
    expected.insert(tagged_line('b', i));
  }
  EXPECT_EQ(seen, expected);
  EXPECT_LT(fs::file_size(log_file()), kSize);
  EXPECT_FALSE(fs::exists(bin() / "tarnwick.log.2"));
}

}  // namespace
}  // namespace tarnwick_core
