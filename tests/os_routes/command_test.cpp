/*
 * Checks the runner that starts host commands and returns either their standard output or an error
 * text. The blocking form is driven mostly through sh(), whose scripts make a child fail, hang,
 * flood its pipes or leave children behind. Other tests cover what the child inherits, what
 * happens when a time limit passes or the calling process dies, and the two text helpers for
 * decoding and trimming. The last test awaits the coroutine forms, which do the waiting on a
 * BlockingPool so that the io_context goes on running.
 */
#include "os_routes/command.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <thread>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

#include "config/log.hpp"
#include "os_routes/run_command.hpp"
#include "support/coro.hpp"
#include "support/proc_stat.hpp"
#include "support/temp_dir.hpp"

namespace tarnwick_core::os_routes {
namespace {

// Tests may use a shell to make a child behave in a given way; the product never does.
Result<std::string> sh(const std::string& script, std::optional<std::string_view> input = {}) {
  // Without an input argument the child still gets an empty standard input, so a script that runs
  // cat ends at once instead of waiting.
  return run_command_blocking("sh", {"-c", script}, input);
}

TEST(RunCommand, OutcomesOfAChild) {
  struct Case {
    const char* name;
    const char* script;
    bool ok;
    std::string text;  // stdout on success, the error text otherwise
  };
  // On success standard error is dropped and standard output is returned untouched, final newline
  // included. On failure the reverse holds: the text is standard error, trimmed and made valid
  // UTF-8, and "some output" from the exit 2 case is lost. Bytes 377 and 376 octal can't occur in
  // UTF-8, so each becomes its own replacement character.
  const Case cases[] = {
      {"exit 0 with standard error", "echo warning >&2; echo done", true, "done\n"},
      {"exit 1 with a line and a newline", "echo 'RTNETLINK answers: File exists' >&2; exit 1",
       false, "RTNETLINK answers: File exists"},
      {"exit 2 without standard error", "echo some output; exit 2", false, ""},
      {"white space around the text", "printf ' \\t\\n  two\\nlines \\n\\n' >&2; exit 3", false,
       "two\nlines"},
      {"invalid UTF-8 replaced", "printf 'bad \\377\\376 byte\\n' >&2; exit 1", false,
       "bad \xEF\xBF\xBD\xEF\xBF\xBD byte"},
      {"killed by a signal", "echo dying >&2; kill -9 $$", false, "dying"},
      {"standard input is empty", "cat; echo end", true, "end\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = sh(c.script);
    ASSERT_EQ(result.ok(), c.ok) << (result ? *result : result.error());
    EXPECT_EQ(result ? *result : result.error(), c.text);
  }
}

TEST(RunCommand, StatusOnlyForm) {
  EXPECT_TRUE(run_command_status_blocking("true", {}));
  auto failed = run_command_status_blocking("false", {});
  ASSERT_FALSE(failed);
  // A failure may carry an empty text; callers have to test the result itself, not whether the
  // error has content.
  EXPECT_EQ(failed.error(), "");
}

TEST(RunCommand, MissingProgramsGiveTheSystemsNotFoundText) {
  // Bare names, absolute paths, relative paths and an empty name all give the same text, so
  // callers need not tell them apart.
  for (const char* program :
       {"tarnwick-no-such-tool", "/usr/sbin/tarnwick-no-such-tool", "./sh", "bin/sh", ""}) {
    auto result = run_command_blocking(program, {});
    ASSERT_FALSE(result) << program;
    EXPECT_EQ(result.error(), "No such file or directory (os error 2)") << program;
  }
}

TEST(RunCommand, AProgramThatCannotStartGivesTheSystemsText) {
  // The file exists but has no execute permission, which even root needs for running it; this
  // gives a different error from a missing program.
  auto result = run_command_blocking("/etc/passwd", {});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Permission denied (os error 13)");
}

TEST(RunCommand, ProgramsAreFoundInTheFixedSearchPathOnly) {
  tarnwick_test::TempDir dir;
  const auto tool = dir / "tarnwick-planted-tool";
  std::ofstream(tool) << "#!/bin/sh\necho planted\n";
  std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
  const char* old_path = std::getenv("PATH");
  // Copied before setenv, since the pointer from getenv may not survive a change to the variable.
  const std::string saved = old_path != nullptr ? old_path : "";
  ::setenv("PATH", (dir.path().string() + ":" + saved).c_str(), 1);
  auto planted = run_command_blocking("tarnwick-planted-tool", {});
  ::setenv("PATH", saved.c_str(), 1);
  // Checked after PATH is restored, so a failure here does not leave the temporary directory in
  // the search path of later tests.
  ASSERT_FALSE(planted);
  EXPECT_EQ(planted.error(), "No such file or directory (os error 2)");

  auto resolved = resolve_program("sh");
  ASSERT_TRUE(resolved);
  // The fixed path lists /usr/bin before /bin, so the first match wins where both hold a sh. A
  // name given as an absolute path, as on the next line, comes back unchanged.
  EXPECT_EQ(*resolved, "/usr/bin/sh");
  EXPECT_EQ(*resolve_program("/bin/true"), "/bin/true");
  EXPECT_FALSE(resolve_program("tarnwick-planted-tool"));
}

TEST(RunCommand, EnvironmentIsFixed) {
  ::setenv("TARNWICK_SHOULD_NOT_LEAK", "1", 1);
  auto env = run_command_blocking("env", {});
  ::unsetenv("TARNWICK_SHOULD_NOT_LEAK");
  ASSERT_TRUE(env) << env.error();
  // The whole environment is compared, so a variable that leaks from the test process fails this
  // even if it isn't the planted one. LC_ALL=C keeps the tools' messages in one language.
  EXPECT_EQ(*env, "PATH=/usr/sbin:/usr/bin:/sbin:/bin\nLC_ALL=C\n");
}

TEST(RunCommand, ArgumentsReachTheProgramUnchanged) {
  // No shell comes between, so nothing is expanded or split. printf repeats its format for each of
  // the five arguments, and the empty last one gives the lone bar at the end.
  auto out = run_command_blocking("printf", {"%s|", "a b", "$HOME", "*", "; rm -rf /", ""});
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(*out, "a b|$HOME|*|; rm -rf /||");
}

TEST(RunCommand, LargeOutputOnBothStreamsDoesNotDeadlock) {
  // These amounts are far beyond a pipe's default capacity. A runner that read one stream to its
  // end before the other would leave the child blocked on the full one, and both would wait
  // forever. Standard output adds up to 3,000,000 + 1,000,000 bytes.
  auto out =
      sh("head -c 3000000 /dev/zero; head -c 3000000 /dev/zero >&2; "
         "head -c 1000000 /dev/zero; exit 0");
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->size(), 4000000u);

  auto failed = sh("yes abc | head -c 2000000 >&2; head -c 2000000 /dev/zero; exit 1");
  ASSERT_FALSE(failed);
  // Each "abc" line has 4 bytes, so 2,000,000 bytes are exactly 500,000 lines and end in a
  // newline. Trimming removes that one byte and leaves 1,999,999.
  EXPECT_EQ(failed.error().size(), 2000000u - 1);  // the last newline trimmed
}

TEST(RunCommand, FeedsStandardInput) {
  std::string big(5'000'000, 'x');
  // The marker at the end makes a truncated echo differ in content as well as in length.
  big += "\nend\n";
  struct Case {
    const char* name;
    const char* script;
    std::string input;
    bool ok;
    std::string out;
  };
  // With 5,000,005 bytes, input can't be written in full before output is read: cat would block on
  // its full output pipe and stop reading. A child that exits without reading closes the pipe
  // under the writer; that must neither kill the test process nor turn an exit status of 0 into a
  // failure.
  const Case cases[] = {
      {"echoed back", "cat", "table ip tarnwick {}\n", true, "table ip tarnwick {}\n"},
      {"more than any pipe holds, while the child writes as much", "cat", big, true, big},
      {"child that never reads", "exit 0", big, true, ""},
      {"child that stops reading and fails", "head -c 10 >/dev/null; echo stopped >&2; exit 1", big,
       false, "stopped"},
      {"empty input", "cat; echo end", "", true, "end\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = sh(c.script, c.input);
    ASSERT_EQ(result.ok(), c.ok);
    EXPECT_EQ(result ? *result : result.error(), c.out);
  }
}

TEST(RunCommand, ChildGetsNoOtherDescriptors) {
  // An inheritable descriptor somewhere else in the process.
  const int stray = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 0);
  // Neither open without O_CLOEXEC nor dup2 marks the descriptor close-on-exec, so both numbers
  // would pass to the child if the runner did not prevent it. The high number catches a runner
  // that closes just the first few.
  const int high = ::dup2(stray, 77);
  ASSERT_EQ(high, 77);
  auto out = run_command_blocking("ls", {"/proc/self/fd"});
  ::close(stray);
  ::close(high);
  ASSERT_TRUE(out) << out.error();
  // 0 to 2 and the directory ls itself has open.
  EXPECT_EQ(*out, "0\n1\n2\n3\n");
}

// Whether the process has ended (gone, or a zombie nobody has reaped yet).
bool process_ended(pid_t pid) {
  // Polls for up to about 2 seconds (200 rounds of 10 ms), as a killed process may take a moment
  // to go. A zombie counts as ended because it runs no more code, and an orphan may wait long for
  // someone to collect it.
  for (int i = 0; i < 200; ++i) {
    const auto stat = tarnwick_test::read_proc_stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat || stat->state == 'Z') return true;
    ::usleep(10'000);
  }
  return false;
}

TEST(RunCommand, ACommandPastItsLimitIsEndedWithWhatItStartedAndLoggedOnce) {
  std::mutex lines_mutex;
  std::vector<std::string> lines;
  // The sink may be called from a different thread than the one that reads the lines, so both
  // sides take the mutex.
  start_logging_to([&](std::string_view line) {
    std::lock_guard lock(lines_mutex);
    lines.emplace_back(line);
  });
  tarnwick_test::TempDir dir;
  const std::string pid_file = (dir / "sleeper.pid").string();
  struct Case {
    const char* name;
    std::chrono::milliseconds limit;
    std::string script;
    bool ok;
    std::string text;
  };
  // The limits are in milliseconds: one taken as seconds lets the long sleeps finish, one
  // taken as microseconds ends the short one.
  const Case cases[] = {
      {"done within the limit", std::chrono::milliseconds(3000), "sleep 0.3; echo done", true,
       "done\n"},
      {"a hanging command", std::chrono::milliseconds(300), "echo started; sleep 60", false,
       "did not finish within 300 ms"},
      {"outputs closed, still running", std::chrono::milliseconds(300),
       "exec >/dev/null 2>&1; sleep 60", false, "did not finish within 300 ms"},
      {"a child of its own holds the outputs", std::chrono::milliseconds(1000),
       "sleep 60 & echo $! > " + pid_file + "; wait", false, "did not finish within 1 s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The limit belongs to the process and not to the call, so it is set anew for each case.
    set_command_time_limit(c.limit);
    {
      std::lock_guard lock(lines_mutex);
      lines.clear();
    }
    auto result = sh(c.script);
    ASSERT_EQ(result.ok(), c.ok) << (result ? *result : result.error());
    EXPECT_EQ(result ? *result : result.error(), c.text);
    // Taken after the command has returned; holding it during the run could block the logging
    // callback.
    std::lock_guard lock(lines_mutex);
    if (c.ok) {
      EXPECT_TRUE(lines.empty());
      continue;
    }
    ASSERT_EQ(lines.size(), 1u);
    // The first 22 characters of the expected text are "did not finish within ", so the rest is
    // the limit as printed: "300 ms", or "1 s" for 1000 ms.
    EXPECT_EQ(lines[0], fmt::format("[tarnwick] host command `sh -c {}` did not finish "
                                    "within {} - ended it",
                                    c.script, c.text.substr(22)));
  }
  // Later tests in this process would otherwise run under the last case's limit of one second.
  set_command_time_limit(kCommandTimeLimit);
  // The script's own child went with it.
  std::ifstream pid_text(pid_file);
  pid_t sleeper = 0;
  // Also proves that the script got as far as starting its sleeper; without a pid the next check
  // would mean nothing.
  ASSERT_TRUE(pid_text >> sleeper);
  EXPECT_TRUE(process_ended(sleeper));
}

// A command started from a thread other than the main one ends with its process: killed
// while the command waits, the process leaves nothing that goes on to change the host.
TEST(RunCommand, ACommandEndsWithTheProcessThatRanIt) {
  tarnwick_test::TempDir dir;
  const std::string pid_file = (dir / "command.pid").string();
  const std::string marker = (dir / "went-on").string();
  // The process to be killed has to be a separate one, so the test forks a runner and stays alive
  // as the observer.
  const pid_t runner = ::fork();
  ASSERT_GE(runner, 0);
  if (runner == 0) {
    // The script writes its pid to a second file and renames it, so the parent sees either no pid
    // file or a complete one, never half a number. It then sleeps for 2 seconds, which is the
    // window in which the runner is killed.
    std::thread thread([&] {
      (void)sh("echo $$ > " + pid_file + ".new && mv " + pid_file + ".new " + pid_file +
               "; sleep 2; touch " + marker);
    });
    thread.join();
    ::_exit(0);
  }
  pid_t command = 0;
  // Waits up to about 10 seconds for the pid. Until the file appears the read fails and leaves
  // command at 0, which keeps the loop going.
  for (int i = 0; i < 1000 && command == 0; ++i) {
    std::ifstream(pid_file) >> command;
    if (command == 0) ::usleep(10'000);
  }
  ::kill(runner, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(runner, &status, 0), runner);
  // Comes after the runner has been killed and reaped, so a failure here leaves no runner behind.
  ASSERT_GT(command, 0);
  EXPECT_TRUE(process_ended(command));
  // Past the point where the command would have gone on.
  ::sleep(3);
  // The command sleeps for 2 seconds before it would touch the marker and the test waited 3, so a
  // surviving command would have left the file.
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(RunCommand, Utf8Lossy) {
  // A cut-off but valid prefix gives one replacement: E2 82 could begin a character, so the two
  // bytes become one. Bytes that can't begin or continue a character are replaced singly, so the
  // surrogate ED A0 80 gives three and F4 90 80 80 gives four. The literals with an A are split
  // because a hex escape would otherwise take the letter as another digit.
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"\xFF", "\xEF\xBF\xBD"},
      {"a\xC3", "a\xEF\xBF\xBD"},  // cut at the end
      {"\xE2\x82"
       "A",
       "\xEF\xBF\xBD"
       "A"},                                                     // one replacement for the prefix
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // > U+10FFFF
      {"\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(utf8_lossy(in), out) << in;
}

TEST(RunCommand, TrimWhiteSpace) {
  // White space here is the Unicode kind: the no-break space (C2 A0) and the ideographic space (E3
  // 80 80) go too, while inner spaces stay. The replacement character is not white space, so
  // trimming decoded text does not remove it.
  const std::pair<std::string, std::string> cases[] = {
      {"  x  ", "x"},
      {"\n\tx y\r\n", "x y"},
      {"\xC2\xA0x\xE3\x80\x80", "x"},
      {" \n ", ""},
      {"", ""},
      {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(trim_white_space(in), out) << in;
}

}  // namespace
}  // namespace tarnwick_core::os_routes

namespace tarnwick_core::os_routes {
namespace {

namespace asio = boost::asio;

TEST(RunCommandAsync, TaskWaitsWhileTheRuntimeGoesOn) {
  asio::io_context ioc;
  runtime::BlockingPool pool(2);
  // Both coroutines run on the single thread that drives the io_context, so these two variables
  // need no atomics.
  int ticks = 0;
  bool done = false;
  // A second task on the same single-threaded runtime keeps running while the child sleeps.
  asio::co_spawn(ioc, tarnwick_test::keep([&]() -> asio::awaitable<void> {
                   while (!done) {
                     ++ticks;
                     asio::steady_timer timer(co_await asio::this_coro::executor,
                                              std::chrono::milliseconds(5));
                     co_await timer.async_wait(asio::use_awaitable);
                   }
                 }),
                 asio::detached);
  // Named outside the coroutine: GCC 12 rejects string literals as arguments of a co_await
  // call ("array used as initializer").
  const std::string sleep = "sleep", sh = "sh", printf = "printf", cat = "cat", input = "flush";
  const std::vector<std::string> sleep_args{"0.2"};
  const std::vector<std::string> fail_args{"-c", "echo 'no such device' >&2; exit 1"};
  const std::vector<std::string> printf_args{"%s", "x"};
  tarnwick_test::run_to_end(ioc, tarnwick_test::keep([&]() -> asio::awaitable<void> {
                              auto slept = co_await run_command(pool, sleep, sleep_args);
                              EXPECT_TRUE(slept);
                              auto failed = co_await run_command(pool, sh, fail_args);
                              EXPECT_FALSE(failed);
                              // A guard instead of ASSERT_FALSE: the ASSERT macros leave the
                              // function with a plain return, which a coroutine can't contain.
                              if (!failed.ok()) {
                                EXPECT_EQ(failed.error(), "no such device");
                              }
                              auto out = co_await run_command_output(pool, printf, printf_args);
                              EXPECT_TRUE(out && *out == "x");
                              auto fed = co_await run_command_with_input(pool, cat, {}, input);
                              EXPECT_TRUE(fed && *fed == "flush");
                              // Ends the ticking task, whose timer would otherwise keep giving the
                              // io_context work.
                              done = true;
                            }));
  // The first tick comes before any timer wait, so a count of 1 would also result if the commands
  // blocked the thread. During the 0.2 s sleep a 5 ms timer has time for up to about 40 ticks.
  EXPECT_GT(ticks, 1);
}

}  // namespace
}  // namespace tarnwick_core::os_routes
