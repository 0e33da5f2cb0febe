#include <signal.h>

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

std::string answer(BridgeFixture& f, std::string_view name, std::string args = "{}") {
  std::optional<CommandResult> r = f.call(name, std::move(args));
  if (!r) return "<no command>";
  return r->ok() ? **r : "error: " + r->error();
}

// Sets environment variables for one test and restores them afterwards.
class ScopedEnv {
 public:
  void set(const char* name, const char* value) {
    const char* old = std::getenv(name);
    saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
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
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(StatusCommands, AnswerTheProcessSlots) {
  BridgeFixture f;
  tarnwick_core::set_control_connected();
  EXPECT_EQ(answer(f, "tarn_control_status"),
            R"({"connected":true,"down_since":null,"last_error":null,"rejected":false})");
  tarnwick_core::set_control_error(std::string("refused"));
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
  tarnwick_core::set_control_connected();
  EXPECT_EQ(answer(f, "tarn_control_status"),
            R"({"connected":true,"down_since":null,"last_error":null,"rejected":false})");

  EXPECT_EQ(answer(f, "tarn_device_login_expires_at"), "null");
  tarnwick_core::set_login_expires_at(1700000000);
  EXPECT_EQ(answer(f, "tarn_device_login_expires_at"), "1700000000");
  tarnwick_core::set_login_expires_at(tarnwick_core::kNoLoginExpiry);

  EXPECT_EQ(answer(f, "tarn_server_version"), "null");
  tarnwick_core::set_server_version("1.4.2");
  EXPECT_EQ(answer(f, "tarn_server_version"), R"("1.4.2")");

  EXPECT_EQ(answer(f, "tarn_pending_approval"), "false");
  tarnwick_core::set_pending_approval(true);
  EXPECT_EQ(answer(f, "tarn_pending_approval"), "true");
  tarnwick_core::set_pending_approval(false);
  EXPECT_EQ(answer(f, "tarn_pending_approval"), "false");

  EXPECT_EQ(answer(f, "tarn_client_version"), R"("0.18.0")");
  const std::string log_path = tarnwick_core::log_file_path().string();
  EXPECT_EQ(answer(f, "tarn_log_path"), "\"" + log_path + "\"");
}

TEST(StatusCommands, AutostartAnswersFalseWhateverTheArguments) {
  BridgeFixture f;
  for (std::string_view name :
       {"tarn_autostart_supported", "tarn_autostart_status", "tarn_toggle_autostart"}) {
    EXPECT_EQ(answer(f, name, R"({"enabled":true,"x":[1,2]})"), "false") << name;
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
  const std::string long_name(65, 'a');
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
  const Case cases[] = {{"alice", "1000", true},  {"root", "0", false}, {"", "1000", false},
                        {"alice", "10a0", false}, {"alice", "", false}, {nullptr, "1000", false},
                        {"alice", nullptr, false}};
  for (const Case& c : cases) {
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

TEST(LinkCommands, OpenersGetOneBuiltArgumentAndRunAsTheDesktopUser) {
  tarnwick_test::TempDir home;
  BridgeFixture f;
  ScopedEnv env;
  env.set("SUDO_USER", nullptr);
  env.set("TARNWICK_SESSION_HOST", nullptr);
  env.set("HOME", home.path().c_str());

  EXPECT_EQ(answer(f, "web_page_open", R"({"scheme":"https","host":" 10.0.0.7","port":8006})"),
            "null");
  ASSERT_EQ(f.shell.launched.size(), 1u);
  EXPECT_EQ(f.shell.launched[0],
            (std::vector<std::string>{"/usr/bin/xdg-open", "https://10.0.0.7:8006/"}));

  // Neither a session host nor an installed client (unless this machine has one system-wide).
  if (!is_ssh_client_installed()) {
    EXPECT_EQ(answer(f, "tarnssh_available"), "false");
    EXPECT_EQ(answer(f, "tarnssh_open", R"({"proto":"ssh","host":"10.0.0.7"})"),
              "error: TarnSSH is not installed");
    std::filesystem::create_directories(home / ".local/share/applications");
    std::ofstream(home / ".local/share/applications/tarnssh.desktop") << "[Desktop Entry]\n";
  }
  EXPECT_EQ(answer(f, "tarnssh_available"), "true");
  EXPECT_EQ(answer(f, "tarnssh_bundled"), "false");
  EXPECT_EQ(answer(f, "tarnssh_open", R"({"proto":"ssh","host":"10.0.0.7","name":null})"), "null");
  EXPECT_EQ(f.shell.launched.back(),
            (std::vector<std::string>{"/usr/bin/xdg-open",
                                      "tarnssh://connect?proto=ssh&host=10.0.0.7&app=tarnwick"}));

  // A session host named by the environment wins; a missing path there is ignored.
  env.set("TARNWICK_SESSION_HOST", (home / "missing").c_str());
  EXPECT_EQ(answer(f, "tarnssh_bundled"), "false");
  f.shell.resources = home.path();
  std::filesystem::create_directories(home / "session-host");
  std::ofstream(home / "session-host" / std::string(kSessionHostName)) << "";
  EXPECT_EQ(answer(f, "tarnssh_bundled"), "true");

  env.set("SUDO_USER", "alice");
  env.set("SUDO_UID", "1000");
  EXPECT_EQ(answer(f, "tarnssh_open", R"({"proto":"vnc","host":"fd00::1","port":5900})"), "null");
  EXPECT_EQ(f.shell.launched.back(),
            (std::vector<std::string>{
                "/usr/sbin/runuser", "-u", "alice", "--",
                (home / "session-host" / std::string(kSessionHostName)).string(),
                "tarnssh://connect?proto=vnc&host=fd00%3A%3A1&port=5900&app=tarnwick"}));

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

  f.shell.opener_status = 4 << 8;  // exit status 4, as xdg-open says "no method available"
  EXPECT_EQ(answer(f, "web_page_open", R"({"scheme":"http","host":"10.0.0.7"})"),
            "error: could not open the link (exit status 4): no program on this desktop is set up "
            "to open it - set a default web browser");
  std::filesystem::create_directories(home / ".local/share/applications");
  std::ofstream(home / ".local/share/applications/tarnssh.desktop") << "[Desktop Entry]\n";
  EXPECT_EQ(answer(f, "tarnssh_open", R"({"proto":"ssh","host":"10.0.0.7"})"),
            "error: could not open the link (exit status 4): no program on this desktop is set up "
            "to open it - set a default web browser");

  f.shell.opener_status = 1 << 8;  // any other failure keeps the plain form
  EXPECT_EQ(answer(f, "web_page_open", R"({"scheme":"http","host":"10.0.0.7"})"),
            "error: could not open the link (exit status 1)");

  // The bundled session host is judged the same way, with its own words.
  f.shell.resources = home.path();
  std::filesystem::create_directories(home / "session-host");
  std::ofstream(home / "session-host" / std::string(kSessionHostName)) << "";
  f.shell.opener_status = 9;  // killed by SIGKILL
  EXPECT_EQ(answer(f, "tarnssh_open", R"({"proto":"rdp","host":"10.0.0.7"})"),
            "error: could not start the session (ended by signal 9)");

  // An opener still running at the limit waits on what it opened: that is success.
  f.shell.opener_status = std::nullopt;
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
    return shell.ShellServices::run_opener(argv, limit);
  };

  auto ok = run({"/bin/true"}, milliseconds(60000));
  ASSERT_TRUE(ok.ok()) << ok.error();
  ASSERT_TRUE(ok->has_value());
  EXPECT_TRUE(exited_cleanly(**ok));

  auto failed = run({"/bin/sh", "-c", "exit 4"}, milliseconds(60000));
  ASSERT_TRUE(failed.ok()) << failed.error();
  ASSERT_TRUE(failed->has_value());
  EXPECT_EQ(exit_status_text(**failed), "exit status 4");

  auto missing = run({(dir / "no-such-opener").string()}, milliseconds(60000));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "No such file or directory");

  // A program that stays: the answer comes at the limit, and the program is reaped once it
  // ends (it leaves no zombie behind). It ends when the test removes its gate file.
  const std::filesystem::path gate = dir / "gate";
  std::ofstream(gate) << "";
  const std::filesystem::path done = dir / "done";
  auto staying = run({"/bin/sh", "-c",
                      "while [ -e '" + gate.string() + "' ]; do sleep 0.05; done; echo $$ > '" +
                          done.string() + "'"},
                     milliseconds(50));
  ASSERT_TRUE(staying.ok()) << staying.error();
  EXPECT_FALSE(staying->has_value());
  std::filesystem::remove(gate);
  pid_t pid = 0;
  while (pid == 0) {
    std::ifstream in(done);
    in >> pid;
    if (pid == 0) std::this_thread::sleep_for(milliseconds(10));
  }
  // Reaped: the process no longer exists at all (a zombie would still answer kill 0).
  while (kill(pid, 0) == 0) std::this_thread::sleep_for(milliseconds(10));
  EXPECT_EQ(errno, ESRCH);
}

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
