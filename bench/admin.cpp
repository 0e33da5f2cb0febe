// 1,000 admin list calls against the admin API double: our client (one command after the
// other on the shared client, its connection kept) against curl run once per call from a
// shell loop, as a script would call the API. Both fetch the same list.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>

#include "admin_commands/admin_commands.hpp"
#include "runtime/blocking_roles.hpp"
#include "support/netns_lab.hpp"
#include "tunnel_link/helper_link.hpp"

#ifndef TARNWICK_DOUBLES_DIR
#error "TARNWICK_DOUBLES_DIR must name tests/doubles"
#endif

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr int kCalls = 1000;

class NoShell : public tarnwick_app::ShellServices {
 public:
  tarnwick_core::Result<void> open_url(std::string_view) override { return {}; }
  void notify(std::string_view, std::string_view) override {}
};

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main() {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / fmt::format("tarnwick-bench-admin-{}", getpid());
  fs::create_directories(dir);
  const fs::path log = dir / "admin_server.log";
  tarnwick_test::Child server(
      {"/usr/bin/python3", std::string(TARNWICK_DOUBLES_DIR) + "/admin_server.py"}, log);
  if (!tarnwick_test::wait_for_text(log, "server_url")) {
    std::fprintf(stderr, "the admin double did not start\n");
    return 1;
  }
  const std::string ready = tarnwick_test::read_file(log);
  const std::string url = boost::json::value_to<std::string>(
      boost::json::parse(ready.substr(0, ready.find('\n'))).at("server_url"));

  const tarnwick_app::CommandEntry* list = nullptr;
  for (const auto& e : tarnwick_app::admin_commands()) {
    if (e.name == "admin_list_users") list = &e;
  }
  asio::io_context ioc;
  tarnwick_core::runtime::BlockingRoles pools;
  NoShell shell;
  // The admin commands never reach the tunnel helper.
  tarnwick_core::tunnel_link::HelperLink no_helper(ioc.get_executor(), [] {
    return tarnwick_core::Result<tarnwick_core::tunnel_link::HelperChild>(
        tarnwick_core::fail("no tunnel helper here"));
  });
  tarnwick_app::CommandContext ctx{no_helper, pools, dir, shell};
  const std::string args = fmt::format(R"({{"serverUrl":"{}","token":"tok-admin"}})", url);

  int failures = 0;
  std::size_t bytes = 0;
  const Clock::time_point ours_start = Clock::now();
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < kCalls; ++i) {
          tarnwick_app::CommandResult r = co_await list->handler(ctx, args);
          if (r) {
            bytes = r->size();
          } else {
            ++failures;
          }
        }
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  ioc.run();
  const double ours = seconds_since(ours_start);

  const std::string loop = fmt::format(
      "for i in $(seq {}); do curl -sf -o /dev/null -H 'Authorization: Bearer tok-admin' "
      "'{}/admin/users' || exit 1; done",
      kCalls, url);
  const Clock::time_point curl_start = Clock::now();
  const int curl_rc = tarnwick_test::sh(loop);
  const double theirs = seconds_since(curl_start);
  fs::remove_all(dir);

  if (failures != 0 || curl_rc != 0) {
    std::fprintf(stderr, "failed calls: tarnwick %d, curl loop exit %d\n", failures, curl_rc);
    return 1;
  }
  std::printf("%-12s %8s %12s\n", "client", "calls", "time");
  std::printf("%-12s %8d %10.3f s  (%.0f us per call, %zu bytes of JSON each)\n", "tarnwick",
              kCalls, ours, ours * 1e6 / kCalls, bytes);
  std::printf("%-12s %8d %10.3f s  (%.0f us per call)\n", "curl-loop", kCalls, theirs,
              theirs * 1e6 / kCalls);
  std::printf("ratio time curl-loop/tarnwick: %.1f\n", theirs / ours);
  return 0;
}
