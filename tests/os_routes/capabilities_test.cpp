// The command runner hands the program's file capabilities to the tools it runs, for a
// desktop program that runs as an unprivileged user.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[1024];
  while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  pclose(pipe);
  return out;
}

// The child's effective set as reported by its status file.
unsigned long long effective(const std::string& status) {
  const auto at = status.find("CapEff:");
  if (at == std::string::npos) return ~0ull;
  return std::stoull(status.substr(at + 7), nullptr, 16);
}

TEST(AmbientCapabilities, ToolsRunByAnUnprivilegedProgramGetItsNetworkCapabilities) {
  if (geteuid() != 0 || !fs::exists("/usr/sbin/setcap") || !fs::exists("/usr/sbin/runuser")) {
    GTEST_SKIP() << "needs root, setcap and runuser to give a copy of the helper capabilities";
  }
  tarnwick_test::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  const fs::path helper = dir / "caps_helper";
  fs::copy_file(TARNWICK_CAPS_HELPER, helper);
  ::chmod(helper.c_str(), 0755);
  const std::string as_nobody = "/usr/sbin/runuser -u nobody -- " + helper.string();

  // Without file capabilities the tool gets none.
  std::string plain = run(as_nobody);
  ASSERT_NE(plain.find("CapEff"), std::string::npos) << plain;
  EXPECT_EQ(effective(plain), 0u) << plain;

  ASSERT_EQ(run("/usr/sbin/setcap cap_net_admin,cap_net_bind_service,cap_net_raw+ep " +
                helper.string() + " && echo ok"),
            "ok\n");
  // The program holds all three; a tool gets what tools need, not the right to bind
  // privileged ports.
  std::string raised = run(as_nobody);
  const unsigned long long caps = effective(raised);
  const unsigned long long wanted = (1ull << 12) | (1ull << 13);  // net_admin, net_raw
  EXPECT_EQ(caps, wanted) << raised;
}

}  // namespace
