/*
 * Runs the bridge's commands by name with JSON arguments and compares the whole answer text, and
 * calls the link builders, the opener runner and the error-line picker directly. Command tests go
 * through a BridgeFixture whose shell records what would be launched; they steer it with its
 * opener status, error text and resources folder. The status test writes slots in tarnwick_core
 * that live outside the fixture, so its steps depend on their order. Tests that depend on
 * environment variables change them through ScopedEnv, which puts the old values back when it goes
 * out of scope.
 */
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "app/bridge_fixture.hpp"
#include "bridge/here_commands.hpp"
#include "bridge/link_commands.hpp"
#include "config/log.hpp"
#include "config_agent/control_status.hpp"
#include "support/temp_dir.hpp"

namespace tarnwick_app {
namespace {

using tarnwick_test::BridgeFixture;

// Folds three outcomes into one string, so that a single comparison covers them: an unknown name
// gives "<no command>", a failure gets the prefix "error: ", and a success comes back unchanged.
// An expected "null" is therefore the JSON text of a command that succeeded without a value.
std::string answer(BridgeFixture& f, std::string_view name, std::string args = "{}") {
  std::optional<CommandResult> r = f.call(name, std::move(args));
  if (!r) return "<no command>";
  // The first star opens the optional and the second the Result, so this is valid only after both
  // checks.
  return r->ok() ? **r : "error: " + r->error();
}

// Sets environment variables for one test and restores them afterwards.
class ScopedEnv {
 public:
  // A null value unsets the variable, which is not the same as setting it to "". The old value is
  // copied into a string before the change, because setenv and unsetenv may invalidate the pointer
  // getenv returned.
  void set(const char* name, const char* value) {
    const char* old = std::getenv(name);
    saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  // Goes backwards because a test may set one name twice. With SUDO_USER unset first and then set
  // to "alice", the list holds the original value and then "unset"; walking back unsets it and
  // ends on the original, while walking forwards would leave it unset.
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        unsetenv(it->first.c_str());
      }
    }
  }

 private:
  // An empty optional records that the variable did not exist, so that it is removed again and not
  // left behind as an empty string.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(StatusCommands, AnswerTheProcessSlots) {
  BridgeFixture f;
  // Connecting first puts the slots in a known state, whatever ran earlier in this process.
  tarnwick_core::set_control_connected();
  EXPECT_EQ(answer(f, "tarn_control_status"),
            R"({"connected":true,"down_since":null,"last_error":null,"rejected":false})");
  tarnwick_core::set_control_error(std::string("refused"));
  // Read after the first error. The second error must replace the text "refused" with "timed out"
  // but keep this time, since the connection has been down from the first one on.
  const std::uint64_t since = tarnwick_core::control_down_since();
  tarnwick_core::set_control_error(std::string("timed out"));
  EXPECT_EQ(answer(f, "tarn_control_status"), R"({"connected":false,"down_since":)" +
                                                  std::to_string(since) +
                                                  R"(,"last_error":"timed out","rejected":false})");
  // A refused device keeps the down time and the error it had, and says so until a
  // connect.
  tarnwick_core::set_control_rejected();
  EXPECT_EQ(answer(f, "tarn_control_status"), R"({"connected":false,"down_since":)" +
                                                  std::to_string(since) +
                                                  R"(,"last_error":"timed out","rejected":true})");
  // One connect has to clear all three at once: the down time, the last error and the rejection.
  tarnwick_core::set_control_connected();
  EXPECT_EQ(answer(f, "tarn_control_status"),
            R"({"connected":true,"down_since":null,"last_error":null,"rejected":false})");

  EXPECT_EQ(answer(f, "tarn_device_login_expires_at"), "null");
  tarnwick_core::set_login_expires_at(1700000000);
  EXPECT_EQ(answer(f, "tarn_device_login_expires_at"), "1700000000");
  // Puts the slot back to the value that is answered as null, as it was before this step.
  tarnwick_core::set_login_expires_at(tarnwick_core::kNoLoginExpiry);

  EXPECT_EQ(answer(f, "tarn_server_version"), "null");
  tarnwick_core::set_server_version("1.4.2");
  // The answers are JSON, so the quotes belong to the expected text of a string value.
  EXPECT_EQ(answer(f, "tarn_server_version"), R"("1.4.2")");

  EXPECT_EQ(answer(f, "tarn_pending_approval"), "false");
  tarnwick_core::set_pending_approval(true);
  EXPECT_EQ(answer(f, "tarn_pending_approval"), "true");
  tarnwick_core::set_pending_approval(false);
  EXPECT_EQ(answer(f, "tarn_pending_approval"), "false");

  EXPECT_EQ(answer(f, "tarn_client_version"), R"("0.18.0")");
  // Only quotes are put around the path for the comparison, which holds as long as the path has no
  // character that JSON would escape.
  const std::string log_path = tarnwick_core::log_file_path().string();
  EXPECT_EQ(answer(f, "tarn_log_path"), "\"" + log_path + "\"");
}

TEST(StatusCommands, AutostartAnswersFalseWhateverTheArguments) {
  BridgeFixture f;
  for (std::string_view name :
       {"tarn_autostart_supported", "tarn_autostart_status", "tarn_toggle_autostart"}) {
    EXPECT_EQ(answer(f, name, R"({"enabled":true,"x":[1,2]})"), "false") << name;
    // Text that is not JSON still answers "false" and not an argument error, so these three
    // commands must not parse their arguments before answering.
    EXPECT_EQ(answer(f, name, "not json at all"), "false") << name;
  }
}

TEST(StatusCommands, ShowWindowAsksTheShell) {
  BridgeFixture f;
  EXPECT_EQ(answer(f, "ui_show_window"), "null");
  EXPECT_EQ(f.shell.shown, 1);
}

TEST(LinkCommands, SessionLinks) {
  struct Case {
    const char* proto;
    const char* host;
    std::optional<std::uint16_t> port;
    std::optional<std::string> name;
    std::optional<std::string> theme;
    std::string expected;
  };
  // One character past the longest name that is kept. The case with 64 letters keeps its name,
  // this one loses it, and the link is built all the same.
  const std::string long_name(65, 'a');
  // A bad protocol, host or port is an error, but an unacceptable name or theme only drops out of
  // the link: "Slate" vanishes where "slate" stays. Values are trimmed and then percent-encoded
  // byte by byte, so the two bytes of "\xC3\xB6" become %C3%B6 and the colons of fd00::1 become
  // %3A. "\xC2\x85" is the control character U+0085 in UTF-8, which a check for bytes below 0x20
  // alone would miss. The host must be a bare address: names, brackets and zone suffixes are
  // refused.
  const Case cases[] = {
      {"ssh", " 10.0.0.7 ", std::nullopt, "build box", "slate",
       "tarnssh://connect?proto=ssh&host=10.0.0.7&name=build%20box&app=tarnwick&theme=slate"},
      {"rdp", "fd00::1", 3389, std::nullopt, std::nullopt,
       "tarnssh://connect?proto=rdp&host=fd00%3A%3A1&port=3389&app=tarnwick"},
      {"vnc", "10.0.0.7", std::nullopt, long_name, "Slate",
       "tarnssh://connect?proto=vnc&host=10.0.0.7&app=tarnwick"},
      {"ssh", "10.0.0.7", std::nullopt, std::string(64, 'b'), "nebula",
       "tarnssh://connect?proto=ssh&host=10.0.0.7&name=" + std::string(64, 'b') +
           "&app=tarnwick&theme=nebula"},
      {"ssh", "10.0.0.7", std::nullopt, "tab\there", std::nullopt,
       "tarnssh://connect?proto=ssh&host=10.0.0.7&app=tarnwick"},
      {"ssh", "10.0.0.7", std::nullopt, "nel\xC2\x85", std::nullopt,
       "tarnssh://connect?proto=ssh&host=10.0.0.7&app=tarnwick"},
      {"ssh", "10.0.0.7", std::nullopt, "  K\xC3\xB6ln & co ", std::nullopt,
       "tarnssh://connect?proto=ssh&host=10.0.0.7&name=K%C3%B6ln%20%26%20co&app=tarnwick"},
      {"SSH", "10.0.0.7", std::nullopt, std::nullopt, std::nullopt,
       "unsupported protocol 'SSH' - ssh, rdp or vnc"},
      {"ssh", "host.example", std::nullopt, std::nullopt, std::nullopt,
       "'host.example' is not an IP address"},
      {"ssh", "-oProxyCommand=x", std::nullopt, std::nullopt, std::nullopt,
       "'-oProxyCommand=x' is not an IP address"},
      {"ssh", "[fd00::1]", std::nullopt, std::nullopt, std::nullopt,
       "'[fd00::1]' is not an IP address"},
      {"ssh", "fe80::1%eth0", std::nullopt, std::nullopt, std::nullopt,
       "'fe80::1%eth0' is not an IP address"},
      {"ssh", "10.0.0.7", 0, std::nullopt, std::nullopt, "port 0 is not a valid port"},
  };
  for (const Case& c : cases) {
    Result<std::string> link = session_link(c.proto, c.host, c.port, c.name, c.theme);
    EXPECT_EQ(link.ok() ? *link : link.error(), c.expected) << c.host;
  }
}

TEST(LinkCommands, WebAddresses) {
  struct Case {
    const char* scheme;
    const char* host;
    std::optional<std::uint16_t> port;
    const char* expected;
  };
  // A port is left out only when it is the default of its own scheme: 443 disappears from https
  // but stays with http. IPv6 hosts are written in their short form and in brackets, so
  // fd00:0:0::1 becomes [fd00::1], unlike in session links, where the colons are encoded. A port
  // inside the host text is refused, since the port has its own argument.
  const Case cases[] = {
      {"https", "10.0.0.7", 443, "https://10.0.0.7/"},
      {"https", "10.0.0.7", 8006, "https://10.0.0.7:8006/"},
      {"http", "10.0.0.7", 443, "http://10.0.0.7:443/"},
      {"http", "10.0.0.7", 80, "http://10.0.0.7/"},
      {"http", "fd00:0:0::1", std::nullopt, "http://[fd00::1]/"},
      {"HTTP", "10.0.0.7", std::nullopt, "unsupported scheme 'HTTP' - http or https"},
      {"file", "10.0.0.7", std::nullopt, "unsupported scheme 'file' - http or https"},
      {"http", "10.0.0.7:80", std::nullopt, "'10.0.0.7:80' is not an IP address"},
      {"http", "10.0.0.7", 0, "port 0 is not a valid port"},
  };
  for (const Case& c : cases) {
    Result<std::string> address = web_address(c.scheme, c.host, c.port);
    EXPECT_EQ(address.ok() ? *address : address.error(), c.expected) << c.host;
  }
}

TEST(LinkCommands, DesktopUserFromSudo) {
  struct Case {
    const char* user;
    const char* uid;
    bool found;
  };
  // Both variables have to be there and not empty, and the uid has to be digits throughout, so
  // "10a0" finds nobody. Root with uid 0 is no desktop user either. A null pointer stands for a
  // variable that is not set.
  const Case cases[] = {{"alice", "1000", true},  {"root", "0", false}, {"", "1000", false},
                        {"alice", "10a0", false}, {"alice", "", false}, {nullptr, "1000", false},
                        {"alice", nullptr, false}};
  for (const Case& c : cases) {
    // Declared inside the loop, so each case gives the environment back before the next one
    // starts.
    ScopedEnv env;
    env.set("SUDO_USER", c.user);
    env.set("SUDO_UID", c.uid);
    std::optional<DesktopUser> user = desktop_user_from_sudo();
    EXPECT_EQ(user.has_value(), c.found) << (c.user ? c.user : "-") << "/" << (c.uid ? c.uid : "-");
    if (user) {
      EXPECT_EQ(user->uid, c.uid);
    }
  }
}

// The steps build on each other: first no client at all, then a desktop entry, then a bundled
// session host, then a sudo user. Moving a step changes which way of opening the later ones see.
TEST(LinkCommands, OpenersGetOneBuiltArgumentAndRunAsTheDesktopUser) {
  tarnwick_test::TempDir home;
  BridgeFixture f;
  ScopedEnv env;
  // Under sudo this variable would be set already, and the launches below would get the runuser
  // prefix that only the last part expects.
  env.set("SUDO_USER", nullptr);
  env.set("TARNWICK_SESSION_HOST", nullptr);
  // Per-user desktop entries are looked up below HOME, so the scratch folder hides those of the
  // account running the test.
  env.set("HOME", home.path().c_str());

  EXPECT_EQ(answer(f, "web_page_open", R"({"scheme":"https","host":" 10.0.0.7","port":8006})"),
            "null");
  ASSERT_EQ(f.shell.launched.size(), 1u);
  // The scheme, host and port arrive as separate values, but the opener gets exactly one argument,
  // built from them after the space before the host was trimmed.
  EXPECT_EQ(f.shell.launched[0],
            (std::vector<std::string>{"/usr/bin/xdg-open", "https://10.0.0.7:8006/"}));

  // Neither a session host nor an installed client (unless this machine has one system-wide).
  if (!is_ssh_client_installed()) {
    EXPECT_EQ(answer(f, "tarnssh_available"), "false");
    EXPECT_EQ(answer(f, "tarnssh_open", R"({"proto":"ssh","host":"10.0.0.7"})"),
              "error: TarnSSH is not installed");
    // An entry in this folder is enough to make the client count as installed. The same fixture
    // answers "true" right after it, so the answer must be worked out on each call and not
    // remembered.
    std::filesystem::create_directories(home / ".local/share/applications");
    std::ofstream(home / ".local/share/applications/tarnssh.desktop") << "[Desktop Entry]\n";
  }
  EXPECT_EQ(answer(f, "tarnssh_available"), "true");
  EXPECT_EQ(answer(f, "tarnssh_bundled"), "false");
  // A null name counts as one that was not given, so the link has no name part.
  EXPECT_EQ(answer(f, "tarnssh_open", R"({"proto":"ssh","host":"10.0.0.7","name":null})"), "null");
  EXPECT_EQ(f.shell.launched.back(),
            (std::vector<std::string>{"/usr/bin/xdg-open",
                                      "tarnssh://connect?proto=ssh&host=10.0.0.7&app=tarnwick"}));

  // A session host named by the environment wins; a missing path there is ignored.
  env.set("TARNWICK_SESSION_HOST", (home / "missing").c_str());
  EXPECT_EQ(answer(f, "tarnssh_bundled"), "false");
  // With the environment's path missing, the lookup goes on to the session-host folder below the
  // shell's resources. An empty file is enough there, because the answer depends on the file being
  // present.
  f.shell.resources = home.path();
  std::filesystem::create_directories(home / "session-host");
  std::ofstream(home / "session-host" / std::string(kSessionHostName)) << "";
  EXPECT_EQ(answer(f, "tarnssh_bundled"), "true");

  // From here the command is wrapped to run as alice; "--" ends runuser's own options, so that
  // what follows is taken as the program and its argument. The bundled host is started directly,
  // without xdg-open, although the desktop entry from above still exists, so a bundled host goes
  // first.
  env.set("SUDO_USER", "alice");
  env.set("SUDO_UID", "1000");
  EXPECT_EQ(answer(f, "tarnssh_open", R"({"proto":"vnc","host":"fd00::1","port":5900})"), "null");
  EXPECT_EQ(f.shell.launched.back(),
            (std::vector<std::string>{
                "/usr/sbin/runuser", "-u", "alice", "--",
                (home / "session-host" / std::string(kSessionHostName)).string(),
                "tarnssh://connect?proto=vnc&host=fd00%3A%3A1&port=5900&app=tarnwick"}));

  // Here the opener cannot be started at all, and the system's error text is the answer. An opener
  // that starts and then fails is the subject of the next test.
  f.shell.fail_launch = true;
  EXPECT_EQ(answer(f, "web_page_open", R"({"scheme":"http","host":"10.0.0.7"})"),
            "error: could not run open: No such file or directory");
}

// The opener's exit status decides the answer: the page must not say "Opening" for a link
// nothing opened.
TEST(LinkCommands, AFailedOpenerIsTheCommandsError) {
  tarnwick_test::TempDir home;
  BridgeFixture f;
  ScopedEnv env;
  env.set("SUDO_USER", nullptr);
  env.set("HOME", home.path().c_str());
  env.set("TARNWICK_SESSION_HOST", nullptr);

  // Exit status 3, as xdg-open ends when it found nothing to open the link with.
  f.shell.opener_status = 3 << 8;
  // The opener's own "no method available" line names no cause, so it is not repeated in the
  // answer; together with exit status 3 it turns into the advice to set a default browser.
  f.shell.opener_error = "xdg-open: no method available for opening 'http://10.0.0.7/'\n";
  EXPECT_EQ(answer(f, "web_page_open", R"({"scheme":"http","host":"10.0.0.7"})"),
            "error: could not open the link (exit status 3): no program on this desktop is set up "
            "to open it - set a default web browser");
  // The desktop entry makes the client available, so the session link also goes through xdg-open
  // and has to fail with the same text as the web page.
  std::filesystem::create_directories(home / ".local/share/applications");
  std::ofstream(home / ".local/share/applications/tarnssh.desktop") << "[Desktop Entry]\n";
  EXPECT_EQ(answer(f, "tarnssh_open", R"({"proto":"ssh","host":"10.0.0.7"})"),
            "error: could not open the link (exit status 3): no program on this desktop is set up "
            "to open it - set a default web browser");

  // Any other failure without a word keeps the plain form: a program was found and failed.
  f.shell.opener_error.clear();
  // A wait status holds the exit code in its second byte, so 4 << 8 is an exit with status 4. A
  // signal number sits in the low bits, which is why the bare 9 further down reads as an end by
  // signal.
  f.shell.opener_status = 4 << 8;
  EXPECT_EQ(answer(f, "web_page_open", R"({"scheme":"http","host":"10.0.0.7"})"),
            "error: could not open the link (exit status 4)");
  f.shell.opener_status = 1 << 8;
  EXPECT_EQ(answer(f, "web_page_open", R"({"scheme":"http","host":"10.0.0.7"})"),
            "error: could not open the link (exit status 1)");

  // The bundled session host is judged the same way, with its own words.
  f.shell.resources = home.path();
  // Once a bundled host exists, tarnssh_open no longer uses the desktop entry, and the message
  // changes from opening a link to starting a session.
  std::filesystem::create_directories(home / "session-host");
  std::ofstream(home / "session-host" / std::string(kSessionHostName)) << "";
  f.shell.opener_status = 9;  // killed by SIGKILL
  EXPECT_EQ(answer(f, "tarnssh_open", R"({"proto":"rdp","host":"10.0.0.7"})"),
            "error: could not start the session (ended by signal 9)");

  // An opener still running at the limit waits on what it opened: that is success.
  f.shell.opener_status = std::nullopt;
  // Both ways of opening are checked without a status, the bundled host here and xdg-open in the
  // next step.
  EXPECT_EQ(answer(f, "tarnssh_open", R"({"proto":"rdp","host":"10.0.0.7"})"), "null");
  EXPECT_EQ(answer(f, "web_page_open", R"({"scheme":"https","host":"fd00::1"})"), "null");
}

// The real opener runner against real programs.
TEST(LinkCommands, RunOpenerWaitsForTheExitStatusUpToItsLimit) {
  tarnwick_test::TempDir dir;
  tarnwick_test::RecordingShell recording;
  ShellServices& shell = recording;
  using std::chrono::milliseconds;
  const auto run = [&](std::vector<std::string> argv, milliseconds limit) {
    // The qualified name switches off virtual dispatch, so the runner of ShellServices itself is
    // called and starts real processes, whatever the recording shell overrides.
    return shell.ShellServices::run_opener(argv, limit);
  };

  // The runner has three outcomes: an error when the program could not be started, a wait status
  // when it ended, and an empty wait status when it was still running at the limit. The long
  // limits are only a ceiling, since the answer comes as soon as the program ends.
  auto ok = run({"/bin/true"}, milliseconds(60000));
  ASSERT_TRUE(ok.ok()) << ok.error();
  ASSERT_TRUE(ok->wait_status.has_value());
  EXPECT_TRUE(exited_cleanly(*ok->wait_status));

  // What it wrote to standard error comes with a failure, up to the kept length.
  auto failed = run({"/bin/sh", "-c", "echo one >&2; echo two >&2; exit 4"}, milliseconds(60000));
  ASSERT_TRUE(failed.ok()) << failed.error();
  ASSERT_TRUE(failed->wait_status.has_value());
  EXPECT_EQ(exit_status_text(*failed->wait_status), "exit status 4");
  EXPECT_EQ(failed->error_output, "one\ntwo\n");
  // Writes 5000 bytes, more than is kept, and expects exactly kOpenerErrorKept of them back. The
  // doubled backslash in the C++ string hands tr the sequence \0.
  auto loud = run({"/bin/sh", "-c", "head -c 5000 /dev/zero | tr '\\0' x >&2; exit 1"},
                  milliseconds(60000));
  ASSERT_TRUE(loud.ok()) << loud.error();
  EXPECT_EQ(loud->error_output, std::string(kOpenerErrorKept, 'x'));
  // A program it started that stays holds the output open: the failure is not held up.
  const std::filesystem::path stayer = dir / "stayer";
  const auto started = std::chrono::steady_clock::now();
  // The sleep inherits standard error, so the end of that stream is 30 seconds away. A runner that
  // read until then would miss the 10 second bound below. "$!" is the process id of the sleep,
  // written down so that the test can end it.
  auto left = run(
      {"/bin/sh", "-c", "echo gone >&2; sleep 30 & echo $! > '" + stayer.string() + "'; exit 2"},
      milliseconds(60000));
  ASSERT_TRUE(left.ok()) << left.error();
  EXPECT_EQ(left->error_output, "gone\n");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  pid_t stayer_pid = 0;
  std::ifstream(stayer) >> stayer_pid;
  // The check matters: if the file could not be read the id stays 0, and kill with 0 would signal
  // the test's own process group.
  if (stayer_pid > 0) kill(stayer_pid, SIGKILL);

  auto missing = run({(dir / "no-such-opener").string()}, milliseconds(60000));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "No such file or directory");

  // A program that stays: the answer comes at the limit, and the program is reaped once it
  // ends (it leaves no zombie behind). It ends when the test removes its gate file.
  const std::filesystem::path gate = dir / "gate";
  std::ofstream(gate) << "";
  const std::filesystem::path done = dir / "done";
  // The shell loops for as long as the gate file exists, so it cannot end before the 50 ms limit.
  // Only after that does it write its own process id, "$$", to the done file, as its last act.
  auto staying = run({"/bin/sh", "-c",
                      "while [ -e '" + gate.string() + "' ]; do sleep 0.05; done; echo $$ > '" +
                          done.string() + "'"},
                     milliseconds(50));
  ASSERT_TRUE(staying.ok()) << staying.error();
  EXPECT_FALSE(staying->wait_status.has_value());
  std::filesystem::remove(gate);
  pid_t pid = 0;
  // The done file may not exist yet or may still be empty; either way the read leaves 0 and the
  // loop tries again.
  while (pid == 0) {
    std::ifstream in(done);
    in >> pid;
    if (pid == 0) std::this_thread::sleep_for(milliseconds(10));
  }
  // Reaped: the process no longer exists at all (a zombie would still answer kill 0).
  while (kill(pid, 0) == 0) std::this_thread::sleep_for(milliseconds(10));
  // kill can also fail because the process belongs to someone else; ESRCH is the error that means
  // it is gone.
  EXPECT_EQ(errno, ESRCH);
}

// The first line of a failed browser's own words, past what the opener and the shell say.
TEST(LinkCommands, FirstErrorLine) {
  // Lines of xdg-open and complaints of the shell are skipped, and no line left gives nullopt. In
  // the chromium case the "unexpected operator" line is passed over and the next one loses its
  // bracketed log prefix. Control characters turn into spaces, so "here\x1b[31m" becomes "here
  // [31m", and a byte that is not valid UTF-8 becomes "?". Long lines are cut to kErrorLineMax
  // bytes plus "...". In the last case the two bytes of "\xc3\xa9" straddle that limit, so the
  // whole character goes and not half of it.
  const struct {
    std::string output;
    std::optional<std::string> line;
  } cases[] = {
      {"", std::nullopt},
      {"\n  \n", std::nullopt},
      {"xdg-open: no method available for opening 'http://10.0.0.7/'\n", std::nullopt},
      {"/usr/bin/xdg-open: 882: www-browser: not found\n/usr/bin/xdg-open: line 882: links2: "
       "not found\n",
       std::nullopt},
      {"/usr/bin/chromium: 9: [: 25274449920: unexpected operator\n"
       "[18822:18822:1217/005324.639667:ERROR:content/browser/zygote_host/"
       "zygote_host_impl_linux.cc:103] Running as root without --no-sandbox is not supported. "
       "See https://crbug.com/638180.\n"
       "xdg-open: no method available for opening 'http://10.0.0.7/'\n",
       "Running as root without --no-sandbox is not supported. See https://crbug.com/638180."},
      {"  Error: cannot open display: :0  \r\nsecond\n", "Error: cannot open display: :0"},
      {"tab\there\x1b[31m red", "tab here [31m red"},
      {"bad \xff byte", "bad ? byte"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {std::string(400, 'y'), std::string(kErrorLineMax, 'y') + "..."},
      {std::string(kErrorLineMax - 1, 'y') + "\xc3\xa9",
       std::string(kErrorLineMax - 1, 'y') + "..."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(first_error_line(c.output), c.line) << c.output;
  }
}

// The real opener, xdg-open, with no desktop: it tries the browsers BROWSER names in turn.
TEST(LinkCommands, ABrowserThatFailsIsNamedByItsFirstErrorLine) {
  if (!std::filesystem::exists("/usr/bin/xdg-open")) GTEST_SKIP() << "xdg-utils is not installed";
  tarnwick_test::TempDir dir;
  ScopedEnv env;
  // With no trace of a desktop, xdg-open falls back to the programs in BROWSER. The sudo variables
  // go too, so that the opener is run directly and not through runuser.
  for (const char* name :
       {"DISPLAY", "WAYLAND_DISPLAY", "XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION",
        "GNOME_DESKTOP_SESSION_ID", "MATE_DESKTOP_SESSION_ID", "DBUS_SESSION_BUS_ADDRESS",
        "SUDO_USER", "SUDO_UID"}) {
    env.set(name, nullptr);
  }
  const std::filesystem::path browser = dir / "browser";
  // Two lines are written so that the test can tell the first from the rest: "giving up" must not
  // show up in the message. The temporary stream closes at the end of the statement, before the
  // script is run.
  std::ofstream(browser) << "#!/bin/sh\necho \"browser: cannot open display\" >&2\n"
                            "echo \"browser: giving up\" >&2\nexit 1\n";
  // A file made by a stream has no execute permission, and without it xdg-open could not run the
  // script.
  std::filesystem::permissions(browser, std::filesystem::perms::owner_all);
  env.set("BROWSER", browser.c_str());
  // Keeps the recording shell for everything but run_opener, which is sent back to the real runner
  // so that xdg-open really starts.
  struct RealOpeners : tarnwick_test::RecordingShell {
    Result<OpenerEnd> run_opener(const std::vector<std::string>& argv,
                                 std::chrono::milliseconds limit) override {
      return ShellServices::run_opener(argv, limit);
    }
  } shell;
  Result<void> opened = open_as_desktop_user(shell, "http://10.0.0.7/");
  ASSERT_FALSE(opened.ok());
  const std::string failed =
      "could not open the link (exit status 3): browser: cannot open display";
  // The advice about root is added only when the process runs as root, so the expected text
  // depends on who runs the test.
  if (::geteuid() == 0) {
    EXPECT_EQ(opened.error(), failed +
                                  " - a web browser will not run as root: start Tarnwick with sudo "
                                  "from your desktop account, or open the address in a browser "
                                  "yourself");
  } else {
    EXPECT_EQ(opened.error(), failed);
  }

  // No browser there at all: that is the case of nothing set up to open it.
  env.set("BROWSER", (dir / "missing").c_str());
  opened = open_as_desktop_user(shell, "http://10.0.0.7/");
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error(),
            "could not open the link (exit status 3): no program on this desktop is set up to "
            "open it - set a default web browser");
}

// Covers a number out of range (70000 is above the u16 limit of 65535), a missing key and a wrong
// type. Each message names the argument and the command, and the empty launch list at the end
// shows that arguments are checked before anything is started.
TEST(LinkCommands, ArgumentErrorsStartNothing) {
  BridgeFixture f;
  EXPECT_EQ(answer(f, "tarnssh_open", R"({"proto":"ssh","host":"10.0.0.7","port":70000})"),
            "error: invalid args `port` for command `tarnssh_open`: invalid value: integer "
            "`70000`, expected u16");
  EXPECT_EQ(answer(f, "web_page_open", R"({"host":"10.0.0.7"})"),
            "error: invalid args `scheme` for command `web_page_open`: command web_page_open "
            "missing required key scheme");
  EXPECT_EQ(answer(f, "tarnssh_open", R"({"proto":"ssh","host":7})"),
            "error: invalid args `host` for command `tarnssh_open`: invalid type: integer `7`, "
            "expected a string");
  EXPECT_TRUE(f.shell.launched.empty());
}

}  // namespace
}  // namespace tarnwick_app
