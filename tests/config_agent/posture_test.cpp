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
#include <memory>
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

// A process table of our own: numbered folders whose exe link names a program file of the
// table's own, and a first process (root's, with no command line) that every process
// descends from unless it says otherwise.
class FakeProc {
 public:
  FakeProc() {
    fs::create_directories(programs());
    add_hidden("1", "", "init", "0\t0\t0\t0", "0");
  }
  // A process whose exe link the scan may read; its program is made under programs().
  fs::path add(const std::string& pid, const std::string& program) {
    const fs::path file = programs() / fs::path(program).filename();
    std::ofstream(file) << "program";
    fs::create_directories(dir_.path() / pid);
    fs::create_symlink(file, dir_.path() / pid / "exe");
    return file;
  }
  // A process whose exe link cannot be read (another user's, seen by a program that is not
  // root; or the user's own made non-dumpable): its command line, its command name, the
  // status line of its user ids and the stat line with its parent are there.
  void add_hidden(const std::string& pid, const std::string& cmdline,
                  const std::string& command = "daemon", const std::string& uids = "0\t0\t0\t0",
                  const std::string& parent = "1") {
    fs::create_directories(dir_.path() / pid);
    std::ofstream(dir_.path() / pid / "cmdline", std::ios::binary) << cmdline;
    std::ofstream(dir_.path() / pid / "comm", std::ios::binary) << command << "\n";
    std::ofstream(dir_.path() / pid / "status")
        << "Name:\t" << command << "\nUmask:\t0022\nState:\tS (sleeping)\nUid:\t" << uids
        << "\nGid:\t0\t0\t0\t0\n";
    std::ofstream(dir_.path() / pid / "stat")
        << pid << " (" << command << ") S " << parent << " " << pid << " " << pid
        << " 0 -1 4194560 100 0 0 0 0 0 0 0 20 0 1 0 5000 1000000 100\n";
  }
  const fs::path& root() const { return dir_.path(); }
  fs::path programs() const { return dir_.path() / "programs"; }

 private:
  tarnwick_test::TempDir dir_;
};

TEST(Posture, RunningProcessesKeepTheQueryOrderAndText) {
  FakeProc proc;
  const std::string agent = proc.add("101", "agent").string();
  const std::string editor = proc.add("202", "editor ").string();
  const std::string bare_editor = editor.substr(0, editor.size() - 1);
  const std::string not_a_process = proc.add("self", "not-a-process").string();
  fs::create_directories(proc.root() / "303");  // its executable cannot be read
  proc.add_hidden("404", std::string("/usr/lib/other/daemon\0--flag\0", 29));
  proc.add_hidden("405", std::string("daemon\0/usr/lib/relative/daemon\0", 32));
  const struct {
    const char* name;
    Paths wanted;
    Paths running;
  } cases[] = {
      {"nothing asked", {}, {}},
      {"one running, one not", {"/usr/bin/none", agent}, {agent}},
      {"white space on either side still matches, returned as asked",
       {" " + agent + "\t", bare_editor},
       {" " + agent + "\t", bare_editor}},
      {"asked twice, listed twice", {agent, agent}, {agent, agent}},
      {"a folder that is not a process", {not_a_process}, {}},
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
// command lines (and can hide their exe links by making them non-dumpable); any other user
// chooses their own processes' names as freely; a set-user-id program keeps its starter's
// real user id. A hidden process counts only when root alone started it.
TEST(Posture, AHiddenProcessCountsOnlyWhenRootAloneStartedIt) {
  const std::string user = std::to_string(kUser);
  const std::string other = "1001";
  const auto all = [](const std::string& id) { return id + "\t" + id + "\t" + id + "\t" + id; };
  const struct {
    const char* name;
    std::string cmdline;
    std::string command;
    std::string uids;  // real, effective, saved, file system
    std::string parent_uids;
    bool counted;
  } cases[] = {
      {"the user's own, non-dumpable, under an agent's name", std::string("/opt/edr/agent\0", 15),
       "python3", all(user), all("0"), false},
      {"the user's own, even when the names agree", std::string("/opt/edr/agent\0", 15), "agent",
       all(user), all("0"), false},
      {"started by the user, running as another (set-user-id)", std::string("/opt/edr/agent\0", 15),
       "agent", user + "\t0\t0\t0", all("0"), false},
      {"another's, running as the user", std::string("/opt/edr/agent\0", 15), "agent",
       "0\t" + user + "\t" + user + "\t" + user, all("0"), false},
      {"another user's, names agreeing", std::string("/opt/edr/agent\0", 15), "agent", all(other),
       all("0"), false},
      {"root's but for the file-system id", std::string("/opt/edr/agent\0", 15), "agent",
       "0\t0\t0\t" + other, all("0"), false},
      {"wholly root, started by a process of the user (su, pkexec)",
       std::string("/opt/edr/agent\0", 15), "agent", all("0"), all(user), false},
      {"wholly root, started by a set-user-id program of the user",
       std::string("/opt/edr/agent\0", 15), "agent", all("0"), user + "\t0\t0\t0", false},
      {"root's, started by another user's process", std::string("/opt/edr/agent\0", 15), "agent",
       all("0"), all(other), true},
      {"root's, names agreeing", std::string("/opt/edr/agent\0", 15), "agent", all("0"), all("0"),
       true},
      {"root's set-user-id program under a false name", std::string("/opt/edr/agent\0", 15),
       "passwd", all("0"), all("0"), false},
      {"a long name, as far as a command name keeps it",
       std::string("/opt/edr/endpoint-protection-agent\0", 35), "endpoint-protec", all("0"),
       all("0"), true},
      {"a long name that differs within the kept part",
       std::string("/opt/edr/endpoint-protection-agent\0", 35), "endpoint-protex", all("0"),
       all("0"), false},
      {"a command name longer than the last part", std::string("/opt/edr/agent\0", 15), "agent2",
       all("0"), all("0"), false},
      {"no status to say whose it is", std::string("/opt/edr/agent\0", 15), "agent", "", all("0"),
       false},
      {"a parent that cannot be read", std::string("/opt/edr/agent\0", 15), "agent", all("0"), "",
       false},
  };
  for (const auto& c : cases) {
    FakeProc proc;
    // The process's parent sits between it and the first process.
    proc.add_hidden("400", std::string("/usr/sbin/starter\0", 18), "starter", c.parent_uids);
    if (c.parent_uids.empty()) fs::remove(proc.root() / "400" / "status");
    proc.add_hidden("500", c.cmdline, c.command, c.uids, "400");
    if (c.uids.empty()) fs::remove(proc.root() / "500" / "status");
    const Paths found = find_running_processes(
        {"/opt/edr/agent", "/opt/edr/endpoint-protection-agent"}, proc.root(), kUser);
    EXPECT_EQ(!found.empty(), c.counted) << c.name;
  }
}

// A table whose parents loop, or a chain longer than any real one, ends the walk with a no.
TEST(Posture, AParentChainThatNeverEndsCountsNothing) {
  FakeProc proc;
  proc.add_hidden("600", "/usr/sbin/a", "a", "0\t0\t0\t0", "601");
  proc.add_hidden("601", std::string("/opt/edr/agent\0", 15), "agent", "0\t0\t0\t0", "600");
  EXPECT_THAT(find_running_processes({"/opt/edr/agent"}, proc.root(), kUser), IsEmpty());
}

// The root checker sees every link: a hidden process (a kernel thread, one that has just
// ended) is then nobody's word at all.
TEST(Posture, AScanAsRootTakesNoHiddenProcess) {
  FakeProc proc;
  proc.add_hidden("700", std::string("/opt/edr/agent\0", 15), "agent");
  EXPECT_THAT(find_running_processes({"/opt/edr/agent"}, proc.root(), 0u), IsEmpty());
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

// The first argument of a running process, empty when it cannot be read.
std::string first_argument(pid_t pid) {
  std::ifstream file(fs::path("/proc") / std::to_string(pid) / "cmdline", std::ios::binary);
  std::string argv0;
  std::getline(file, argv0, '\0');
  return argv0;
}

// Waits (a few seconds at most) until the process runs with `argv0` as its first argument:
// its last exec, for one that execs more than once.
bool wait_for_first_argument(pid_t pid, const std::string& argv0) {
  for (int i = 0; i < 500; ++i) {
    if (first_argument(pid) == argv0) return true;
    ::usleep(10'000);
  }
  return false;
}

// A program file owned by root, a copy of `from`.
fs::path root_copy(const fs::path& from, const fs::path& to, fs::perms mode) {
  fs::create_directories(to.parent_path());
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  fs::permissions(to, mode);
  return to;
}

// A user's ids of its process, real and effective, from its status.
std::string real_and_effective_uids(pid_t pid) {
  std::ifstream file(fs::path("/proc") / std::to_string(pid) / "status");
  for (std::string line; std::getline(file, line);) {
    if (!line.starts_with("Uid:")) continue;
    std::istringstream ids(line.substr(4));
    std::string real, effective;
    ids >> real >> effective;
    return real + " " + effective;
  }
  return "";
}

// The forgeries a user could try, each claiming a path of its own, on the real process table,
// and the one program that is what it claims: root's, started from its own path. Scanned as
// the user (the program), as the user with the helper's network capabilities (the installed
// helper) and as root (the helper under sudo), only that one is counted.
TEST(Posture, RealProcessesCountOnlyOnFactsTheUserCannotForge) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run processes as other users";
  constexpr std::uint32_t kScanner = 64990;
  constexpr std::uint32_t kOther = 64991;
  tarnwick_test::TempDir dir;
  const fs::perms readable = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec;
  fs::permissions(dir.path(), readable);
  const fs::path sleep = fs::canonical("/bin/sleep");
  // The programs the server asks for, installed by root; only the first runs as itself.
  const fs::path edr = dir / "edr";
  const auto installed = [&](const std::string& name) {
    return root_copy(sleep, edr / name, readable).string();
  };
  const std::string real = installed("agent");
  const std::string hidden_own = installed("agent-hidden");
  const std::string copied = installed("agent-copy");
  const std::string linked = installed("agent-link");
  const std::string renamed = installed("agent-renamed");
  const std::string setuid_linked = installed("agent-setuid");
  fs::permissions(edr, readable);
  // Mount points for the user's own namespaces: one over an installed program, one where
  // nothing is installed.
  const fs::path over = dir / "ns-over";
  const fs::path ghost = dir / "ns-ghost";
  root_copy(sleep, over / "agent", readable);
  fs::create_directories(ghost);
  fs::permissions(over, readable);
  fs::permissions(ghost, readable);
  // What other users and the user start under those names.
  root_copy(sleep, dir / "copies" / "agent-copy", readable);
  fs::permissions(dir / "copies", readable);
  fs::create_directories(dir / "links");
  fs::permissions(dir / "links", readable);
  fs::create_symlink(sleep, dir / "links" / "agent-link");
  const fs::path setuid_sleep = root_copy(sleep, dir / "setuid" / "sleep", readable);
  fs::permissions(dir / "setuid", readable);
  ASSERT_EQ(::chmod(setuid_sleep.c_str(), 04755), 0);
  fs::create_symlink(setuid_sleep, dir / "links" / "agent-setuid");

  const auto in_own_namespace = [&](const fs::path& mount_point) {
    const std::string forged = (mount_point / "agent").string();
    const std::string script = "mount -t tmpfs none '" + mount_point.string() + "' && cp " +
                               sleep.string() + " '" + forged + "' && exec '" + forged + "' 120";
    return std::make_unique<ProcessAs>(
        kScanner, std::vector<std::string>{"unshare", "-Urm", "/bin/sh", "-c", script},
        "/usr/bin/unshare", ProcessAs::Ready::kAtExec);
  };
  const auto python_as = [&](std::uint32_t uid, const std::string& argv0, const char* setup) {
    return std::make_unique<ProcessAs>(
        uid,
        std::vector<std::string>{argv0, "-c",
                                 std::string("import ctypes, sys, time\n") + setup +
                                     "sys.stdout.write('ready'); sys.stdout.flush(); "
                                     "time.sleep(120)"},
        "/usr/bin/python3", ProcessAs::Ready::kAtFirstOutput);
  };
  const auto exec_as = [&](std::uint32_t uid, const std::string& argv0, const fs::path& program) {
    return std::make_unique<ProcessAs>(uid, std::vector<std::string>{argv0, "120"}, program.c_str(),
                                       ProcessAs::Ready::kAtExec);
  };

  struct Running {
    const char* name;
    std::string claimed;
    std::unique_ptr<ProcessAs> process;
  };
  std::vector<Running> processes;
  processes.push_back({"root's program from its own path", real, exec_as(0, real, real)});
  processes.push_back({"the user's own, non-dumpable, under the program's name", hidden_own,
                       python_as(kScanner, hidden_own,
                                 "ctypes.CDLL(None).prctl(4, 0, 0, 0, 0)\n")});  // PR_SET_DUMPABLE
  processes.push_back({"the user's copy, mounted over the program in a namespace of its own",
                       (over / "agent").string(), in_own_namespace(over)});
  processes.push_back({"the user's copy, at a path that is nothing here",
                       (ghost / "agent").string(), in_own_namespace(ghost)});
  processes.push_back({"another user's copy under the program's name", copied,
                       exec_as(kOther, copied, dir / "copies" / "agent-copy")});
  processes.push_back({"another user's link under the program's name", linked,
                       exec_as(kOther, linked, dir / "links" / "agent-link")});
  processes.push_back(
      {"another user's process renamed to the program's name", renamed,
       python_as(kOther, renamed, "ctypes.CDLL(None).prctl(15, b'agent-renamed', 0, 0, 0)\n")});
  processes.push_back({"a set-user-id program the user started through a link of that name",
                       setuid_linked,
                       exec_as(kScanner, setuid_linked, dir / "links" / "agent-setuid")});

  // Each forgery is in place: the names a scan of names alone would have taken.
  Paths claimed;
  for (const Running& r : processes) {
    ASSERT_GT(r.process->pid(), 0) << r.name;
    ASSERT_TRUE(wait_for_first_argument(r.process->pid(), r.claimed)) << r.name;
    claimed.push_back(r.claimed);
  }
  for (const fs::path& mount_point : {over, ghost}) {
    const auto& r = mount_point == over ? processes[2] : processes[3];
    EXPECT_EQ(fs::read_symlink(fs::path("/proc") / std::to_string(r.process->pid()) / "exe"),
              mount_point / "agent")
        << r.name;
  }
  EXPECT_EQ(real_and_effective_uids(processes[7].process->pid()), std::to_string(kScanner) + " 0")
      << "the set-user-id copy should run as root for the user who started it";

  const auto scanned_as = [&](std::uint32_t uid, bool network_capabilities) {
    const std::string text = tarnwick_test::run_as_user(
        uid,
        [&] {
          std::string out = "scanned\n";
          for (const std::string& path : find_running_processes(claimed)) out += path + "\n";
          return out;
        },
        network_capabilities);
    std::istringstream lines(text);
    std::string first;
    std::getline(lines, first);
    Paths found;
    for (std::string line; std::getline(lines, line);) found.push_back(line);
    if (first != "scanned") found.push_back("(the scan did not run)");
    return found;
  };
  EXPECT_THAT(scanned_as(kScanner, false), ElementsAre(real)) << "as the user";
  EXPECT_THAT(scanned_as(kScanner, true), ElementsAre(real))
      << "as the user with the network capabilities";
  EXPECT_THAT(find_running_processes(claimed), ElementsAre(real)) << "as root";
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

  const std::string agent = proc.add("7", "agent").string();
  ASSERT_TRUE(check({agent}));
  ASSERT_EQ(sender.sent.size(), 2u);
  EXPECT_EQ(sender.sent[1], serialize_client_msg(client::PostureReport{"linux", "12", {agent}}));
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
