#include "config_agent/posture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "config_agent/recording_sender.hpp"
#include "control_msg/client_msg.hpp"
#include "support/coro.hpp"
#include "support/run_as_user.hpp"
#include "support/temp_dir.hpp"

namespace tarnwick_core {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Paths = std::vector<std::string>;

// The device's user in the fake process tables.
constexpr std::uint32_t kUser = 1000;

// A process table of our own: numbered folders whose exe link names the program.
class FakeProc {
 public:
  void add(const std::string& pid, const std::string& exe) {
    fs::create_directories(dir_.path() / pid);
    fs::create_symlink(exe, dir_.path() / pid / "exe");
  }
  // A process whose exe link cannot be read (another user's, seen by a program that is not
  // root; or the user's own made non-dumpable): its command line, the command name the
  // kernel gave it and the status line of its user ids are there.
  void add_hidden(const std::string& pid, const std::string& cmdline,
                  const std::string& command = "daemon", const std::string& uids = "0\t0\t0\t0") {
    fs::create_directories(dir_.path() / pid);
    std::ofstream(dir_.path() / pid / "cmdline", std::ios::binary) << cmdline;
    std::ofstream(dir_.path() / pid / "comm", std::ios::binary) << command << "\n";
    std::ofstream(dir_.path() / pid / "status")
        << "Name:\t" << command << "\nUmask:\t0022\nState:\tS (sleeping)\nUid:\t" << uids
        << "\nGid:\t0\t0\t0\t0\n";
  }
  const fs::path& root() const { return dir_.path(); }

 private:
  tarnwick_test::TempDir dir_;
};

TEST(Posture, RunningProcessesKeepTheQueryOrderAndText) {
  FakeProc proc;
  proc.add("101", "/opt/vpn/agent");
  proc.add("202", "/usr/bin/editor ");
  proc.add("self", "/usr/bin/not-a-process");   // not a process folder
  fs::create_directories(proc.root() / "303");  // its executable cannot be read
  proc.add_hidden("404", std::string("/usr/lib/other/daemon\0--flag\0", 29));
  proc.add_hidden("405", std::string("daemon\0/usr/lib/relative/daemon\0", 32));
  const struct {
    const char* name;
    Paths wanted;
    Paths running;
  } cases[] = {
      {"nothing asked", {}, {}},
      {"one running, one not", {"/usr/bin/none", "/opt/vpn/agent"}, {"/opt/vpn/agent"}},
      {"white space on either side still matches, returned as asked",
       {" /opt/vpn/agent\t", "/usr/bin/editor"},
       {" /opt/vpn/agent\t", "/usr/bin/editor"}},
      {"asked twice, listed twice",
       {"/opt/vpn/agent", "/opt/vpn/agent"},
       {"/opt/vpn/agent", "/opt/vpn/agent"}},
      {"a folder that is not a process", {"/usr/bin/not-a-process"}, {}},
      {"a hidden executable is known by its absolute first argument",
       {"/usr/lib/other/daemon", "--flag"},
       {"/usr/lib/other/daemon"}},
      {"a relative first argument names nothing", {"/usr/lib/relative/daemon", "daemon"}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(find_running_processes(c.wanted, proc.root(), kUser), c.running) << c.name;
  }
}

// Whose word a hidden process is taken on. The device's user controls their own processes'
// command lines (and can hide their exe links by making them non-dumpable); another user's
// process counts by its first argument only when the kernel's command name agrees with it.
TEST(Posture, AHiddenProcessCountsOnlyOnAWordTheUserDoesNotControl) {
  const std::string user = std::to_string(kUser);
  const struct {
    const char* name;
    std::string cmdline;
    std::string command;
    std::string uids;  // real, effective, saved, file system
    bool counted;
  } cases[] = {
      {"the user's own, non-dumpable, under an agent's name", std::string("/opt/edr/agent\0", 15),
       "python3", user + "\t" + user + "\t" + user + "\t" + user, false},
      {"the user's own, even when the names agree", std::string("/opt/edr/agent\0", 15), "agent",
       user + "\t" + user + "\t" + user + "\t" + user, false},
      {"started by the user, running as another (set-user-id)", std::string("/opt/edr/agent\0", 15),
       "agent", user + "\t0\t0\t0", false},
      {"another's, running as the user", std::string("/opt/edr/agent\0", 15), "agent",
       "0\t" + user + "\t" + user + "\t" + user, false},
      {"another user's, names agreeing", std::string("/opt/edr/agent\0", 15), "agent", "0\t0\t0\t0",
       true},
      {"another user's set-user-id program under a false name", std::string("/opt/edr/agent\0", 15),
       "passwd", "0\t0\t0\t0", false},
      {"a long name, as far as the kernel keeps it",
       std::string("/opt/edr/endpoint-protection-agent\0", 35), "endpoint-protec", "0\t0\t0\t0",
       true},
      {"a long name that differs within the kept part",
       std::string("/opt/edr/endpoint-protection-agent\0", 35), "endpoint-protex", "0\t0\t0\t0",
       false},
      {"a command name longer than the last part", std::string("/opt/edr/agent\0", 15), "agent2",
       "0\t0\t0\t0", false},
      {"no status to say whose it is", std::string("/opt/edr/agent\0", 15), "agent", "", false},
  };
  for (const auto& c : cases) {
    FakeProc proc;
    proc.add_hidden("500", c.cmdline, c.command, c.uids);
    if (c.uids.empty()) fs::remove(proc.root() / "500" / "status");
    const Paths found = find_running_processes(
        {"/opt/edr/agent", "/opt/edr/endpoint-protection-agent"}, proc.root(), kUser);
    EXPECT_EQ(!found.empty(), c.counted) << c.name;
  }
}

TEST(Posture, CommandNameComparesTheKeptPartOfTheLastComponent) {
  EXPECT_TRUE(names_the_command("/usr/sbin/sshd", "sshd"));
  EXPECT_TRUE(names_the_command("/a/b/0123456789abcdefghij", "0123456789abcde"));
  EXPECT_TRUE(names_the_command("/a/b/0123456789abcde", "0123456789abcde"));
  EXPECT_FALSE(names_the_command("/a/b/0123456789abcd", "0123456789abcde"));
  EXPECT_FALSE(names_the_command("/usr/sbin/sshd/", "sshd"));
  EXPECT_FALSE(names_the_command("/usr/sbin/sshd", ""));
}

TEST(Posture, FindsThisTestInTheRealProcessTable) {
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  EXPECT_THAT(find_running_processes({self, "/nonexistent/program"}), ElementsAre(self));
}

// A child process that runs `argv` as `uid` once `ready` says so: for a program that execs,
// the close-on-exec pipe closing; for one that reports, its first output.
class ProcessAs {
 public:
  enum class Ready { kAtExec, kAtFirstOutput };
  ProcessAs(std::uint32_t uid, std::vector<std::string> argv, const char* program, Ready ready) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      // dup2 clears close-on-exec on the copy, so the program's output reaches the pipe.
      if (ready == Ready::kAtFirstOutput) ::dup2(pipe_fds[1], STDOUT_FILENO);
      std::vector<char*> args;
      for (std::string& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      if (::setgroups(0, nullptr) == 0 && ::setresgid(uid, uid, uid) == 0 &&
          ::setresuid(uid, uid, uid) == 0) {
        ::execv(program, args.data());
      }
      ::_exit(127);
    }
    ::close(pipe_fds[1]);
    // Either the program's first output, or the end of the pipe at exec.
    char byte = 0;
    while (::read(pipe_fds[0], &byte, 1) < 0 && errno == EINTR) {
    }
    ::close(pipe_fds[0]);
  }
  ~ProcessAs() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// What find_running_processes answers for `wanted` when run as `uid` without privilege, and
// whether that user could read the exe link of `hidden_pid`.
std::pair<Paths, bool> scan_as(std::uint32_t uid, const Paths& wanted, pid_t hidden_pid) {
  const std::string text = tarnwick_test::run_as_user(uid, [&] {
    std::error_code hidden;
    const fs::path exe =
        fs::read_symlink(fs::path("/proc") / std::to_string(hidden_pid) / "exe", hidden);
    std::string out = hidden ? "hidden\n" : "shown\n";
    for (const std::string& path : find_running_processes(wanted)) out += path + "\n";
    return out;
  });
  std::istringstream lines(text);
  std::string first;
  std::getline(lines, first);
  Paths found;
  for (std::string line; std::getline(lines, line);) found.push_back(line);
  return {found, first == "hidden"};
}

// The measured case on the real process table: a process of the user made non-dumpable under
// an agent's name, and another user's program started under an agent's name, are not
// counted; another user's program under its own name is.
TEST(Posture, RealProcessesAreTakenOnlyOnTheKernelsWord) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run processes as other users";
  constexpr std::uint32_t kScanner = 64990;
  constexpr std::uint32_t kOther = 64991;
  tarnwick_test::TempDir dir;
  fs::permissions(dir.path(),
                  fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  // Its file name is what the kernel keeps as the command name.
  const fs::path probe = dir.path() / "posture-probe";
  fs::create_symlink("/bin/sleep", probe);

  const ProcessAs own_hidden(kScanner,
                             {"/opt/edr/agent", "-c",
                              "import ctypes, sys, time\n"
                              "ctypes.CDLL(None).prctl(4, 0, 0, 0, 0)\n"  // PR_SET_DUMPABLE
                              "sys.stdout.write('ready'); sys.stdout.flush(); time.sleep(120)"},
                             "/usr/bin/python3", ProcessAs::Ready::kAtFirstOutput);
  const ProcessAs other_false_name(kOther, {"/opt/edr/sentinel", "120"}, probe.c_str(),
                                   ProcessAs::Ready::kAtExec);
  const ProcessAs other_own_name(kOther, {probe.string(), "120"}, probe.c_str(),
                                 ProcessAs::Ready::kAtExec);
  ASSERT_GT(own_hidden.pid(), 0);
  ASSERT_GT(other_false_name.pid(), 0);
  ASSERT_GT(other_own_name.pid(), 0);

  const auto [found, exe_hidden] =
      scan_as(kScanner, {"/opt/edr/agent", "/opt/edr/sentinel", probe.string()}, own_hidden.pid());
  EXPECT_TRUE(exe_hidden) << "the user's non-dumpable process should hide its executable";
  EXPECT_THAT(found, ElementsAre(probe.string()));
}

TEST(Posture, OsVersionFromOsRelease) {
  tarnwick_test::TempDir dir;
  const struct {
    const char* name;
    std::optional<std::string> content;  // none: no file
    std::optional<std::string> version;
  } cases[] = {
      {"double quotes", "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nVERSION_ID=\"12\"\n",
       "12"},
      {"unquoted", "ID=ubuntu\nVERSION_ID=22.04\n", "22.04"},
      {"single quotes", "VERSION_ID='3.19'\n", "3.19"},
      {"no version line", "ID=arch\n", std::nullopt},
      {"not UTF-8", "VERSION_ID=\"1\xff\"\n", std::nullopt},
      {"no file", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const fs::path file = dir.path() / "os-release";
    fs::remove(file);
    if (c.content) std::ofstream(file) << *c.content;
    EXPECT_EQ(read_os_version(file), c.version) << c.name;
  }
}

using tarnwick_test::RecordingSender;

TEST(Posture, ReportIsSentOnlyWhenItsTextChanges) {
  asio::io_context ioc;
  FakeProc proc;
  tarnwick_test::TempDir etc;
  std::ofstream(etc.path() / "os-release") << "VERSION_ID=\"12\"\n";
  const PostureSources sources{proc.root(), etc.path() / "os-release", nullptr};
  RecordingSender sender;
  std::optional<std::string> last;
  const auto check = [&](Paths wanted) {
    return tarnwick_test::run_to_end(ioc,
                                     run_posture_check(std::move(wanted), last, sender, sources));
  };

  ASSERT_TRUE(check({}));
  ASSERT_TRUE(check({}));  // the same answer again: nothing sent
  ASSERT_EQ(sender.sent.size(), 1u);
  EXPECT_EQ(sender.sent[0], serialize_client_msg(client::PostureReport{"linux", "12", {}}));

  proc.add("7", "/opt/vpn/agent");
  ASSERT_TRUE(check({"/opt/vpn/agent"}));
  ASSERT_EQ(sender.sent.size(), 2u);
  EXPECT_EQ(sender.sent[1],
            serialize_client_msg(client::PostureReport{"linux", "12", {"/opt/vpn/agent"}}));
  EXPECT_EQ(last, sender.sent[1]);

  // A failed send is the session's error and leaves the last report as it was.
  sender.fail_next = "Connection reset by peer";
  const auto failed = check({});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Connection reset by peer");
  EXPECT_EQ(last, sender.sent[1]);
  ASSERT_TRUE(check({}));
  EXPECT_EQ(sender.sent.size(), 3u);
}

}  // namespace
}  // namespace tarnwick_core
