#include "config_agent/posture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "config_agent/recording_sender.hpp"
#include "control_msg/client_msg.hpp"
#include "support/coro.hpp"
#include "support/temp_dir.hpp"

namespace tarnwick_core {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Paths = std::vector<std::string>;

// A process table of our own: numbered folders whose exe link names the program.
class FakeProc {
 public:
  void add(const std::string& pid, const std::string& exe) {
    fs::create_directories(dir_.path() / pid);
    fs::create_symlink(exe, dir_.path() / pid / "exe");
  }
  // A process whose exe link cannot be read (another user's, seen by a program that is not
  // root): only its command line is there.
  void add_hidden(const std::string& pid, const std::string& cmdline) {
    fs::create_directories(dir_.path() / pid);
    std::ofstream(dir_.path() / pid / "cmdline", std::ios::binary) << cmdline;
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
    EXPECT_EQ(find_running_processes(c.wanted, proc.root()), c.running) << c.name;
  }
}

TEST(Posture, FindsThisTestInTheRealProcessTable) {
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  EXPECT_THAT(find_running_processes({self, "/nonexistent/program"}), ElementsAre(self));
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
