// What a program the window starts inherits: with connections of the program open the way the
// control channel, the relay client and the admin console make them, the connections are
// close-on-exec and a program an opener starts holds descriptors 0 to 2 and nothing else.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "admin_client/http_client.hpp"
#include "bridge/command.hpp"
#include "runtime/task.hpp"
#include "support/silent_listener.hpp"
#include "tls/websocket.hpp"

namespace {

namespace asio = boost::asio;
using tarnwick_app::ShellServices;
using tarnwick_core::runtime::Task;
using tarnwick_test::SilentListener;

// The socket inodes of this machine's TCP connections whose far end is one of `ports` on
// loopback.
std::set<std::string> connections_to(const std::set<std::uint16_t>& ports) {
  std::set<std::string> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      const auto colon = remote.rfind(':');
      if (colon == std::string::npos) continue;
      const auto port =
          static_cast<std::uint16_t>(std::stoul(remote.substr(colon + 1), nullptr, 16));
      if (ports.contains(port)) inodes.insert(inode);
    }
  }
  return inodes;
}

// This process's descriptors that hold one of those connections.
std::vector<int> descriptors_of(const std::set<std::string>& inodes) {
  std::vector<int> fds;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
    if (ec || !target.starts_with("socket:[")) continue;
    if (inodes.contains(target.substr(8, target.size() - 9))) {
      fds.push_back(std::stoi(entry.path().filename().string()));
    }
  }
  return fds;
}

asio::awaitable<void> stalled_websocket(std::uint16_t port) {
  auto target =
      tarnwick_core::tls::parse_websocket_url("ws://127.0.0.1:" + std::to_string(port) + "/ws");
  if (!target) co_return;
  tarnwick_core::tls::ConnectRequest request;
  request.target = std::move(*target);
  request.step_deadline = std::chrono::seconds(60);
  (void)co_await tarnwick_core::tls::connect_websocket(std::move(request));
}

asio::awaitable<void> stalled_admin_request(std::uint16_t port) {
  auto request =
      tarnwick_app::admin::http_get("http://127.0.0.1:" + std::to_string(port) + "/api/v1/nodes");
  request.limit = std::chrono::seconds(60);
  (void)co_await tarnwick_app::admin::send_admin_request(std::move(request));
}

struct PlainShell : ShellServices {
  tarnwick_core::Result<void> open_url(std::string_view) override { return {}; }
  void notify(std::string_view, std::string_view) override {}
};

TEST(Openers, AStartedProgramHoldsOnlyTheStandardDescriptors) {
  SilentListener control(SilentListener::Mode::accepts);
  SilentListener relay(SilentListener::Mode::accepts);
  SilentListener admin(SilentListener::Mode::accepts);
  asio::io_context ioc;
  auto guard = asio::make_work_guard(ioc);
  std::thread runner([&] { ioc.run(); });

  // Each waits for an answer that never comes, its connection open meanwhile.
  const Task control_channel = Task::spawn(ioc.get_executor(), stalled_websocket(control.port()));
  const Task relay_connection = Task::spawn(ioc.get_executor(), stalled_websocket(relay.port()));
  const Task admin_transfer = Task::spawn(ioc.get_executor(), stalled_admin_request(admin.port()));

  const std::set<std::uint16_t> ports{control.port(), relay.port(), admin.port()};
  std::vector<int> held;
  for (int i = 0; i < 1000 && held.size() < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    held = descriptors_of(connections_to(ports));
  }
  ASSERT_EQ(held.size(), 3U) << "the three connections were not made";
  for (const int fd : held) {
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "descriptor " << fd;
  }

  // The opener's program names what it holds (a failure, so that its output is waited for).
  PlainShell shell;
  const auto ended = shell.run_opener(
      {"/bin/sh", "-c", "ls /proc/$$/fd | tr '\\n' ' ' >&2; exit 1"}, std::chrono::seconds(30));
  ASSERT_TRUE(ended.ok()) << ended.error();
  EXPECT_EQ(ended->error_output, "0 1 2 ");

  for (const Task* task : {&control_channel, &relay_connection, &admin_transfer}) task->abort();
  guard.reset();
  runner.join();
}

}  // namespace
