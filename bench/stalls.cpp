// Local commands while everything slow hangs: 16 admin requests to a server that takes the
// connection and never answers, 8 resource names that each take 3 s to resolve, and host
// commands of 2 s each back to back. The page's local commands (settings, profiles, tunnel
// status) go through the real dispatcher with the program's command modules, first on a
// quiet process, then while all of that is in flight, and their latencies are set side by
// side.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "bridge/dispatcher.hpp"
#include "config_agent/resource_names.hpp"
#include "os_routes/run_command.hpp"
#include "runtime/blocking_roles.hpp"
#include "tunnel/app_state.hpp"
#include "tunnel_link/helper_link.hpp"
#include "tunnel_link/helper_service.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace tc = tarnwick_core;
using Clock = std::chrono::steady_clock;

constexpr int kHangingAdmin = 16;
constexpr int kSlowNames = 8;
constexpr auto kNameTakes = std::chrono::seconds(3);
constexpr auto kQuietFor = std::chrono::milliseconds(1000);
// Long enough for a whole run of the slow names to end meanwhile.
constexpr auto kStalledFor = std::chrono::milliseconds(3500);
constexpr auto kPace = std::chrono::milliseconds(2);
constexpr const char* kLocal[] = {"tarn_load_settings", "tarn_list_profiles", "wg_tunnel_status"};

class NoShell : public tarnwick_app::ShellServices {
 public:
  tc::Result<void> open_url(std::string_view) override { return {}; }
  void notify(std::string_view, std::string_view) override {}
};

// A server that takes connections (the kernel completes them) and never reads or answers.
int silent_server(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof at;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&at), len) != 0 || ::listen(fd, 256) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len) != 0) {
    return -1;
  }
  port = ntohs(at.sin_port);
  return fd;
}

// One command through the dispatcher, timed from the call to its answer, in milliseconds.
double timed_call(tarnwick_app::Dispatcher& dispatcher, const char* name, bool& ok) {
  std::promise<bool> answered;
  auto done = answered.get_future();
  const Clock::time_point start = Clock::now();
  dispatcher.dispatch(name, "{}",
                      [&answered](tarnwick_app::CommandResult r) { answered.set_value(r.ok()); });
  ok = done.get() && ok;
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Latencies {
  std::vector<double> per_command[std::size(kLocal)];
  std::vector<double> all;
};

Latencies measure(tarnwick_app::Dispatcher& dispatcher, Clock::duration period, bool& ok) {
  Latencies out;
  const Clock::time_point until = Clock::now() + period;
  while (Clock::now() < until) {
    for (std::size_t i = 0; i < std::size(kLocal); ++i) {
      const double ms = timed_call(dispatcher, kLocal[i], ok);
      out.per_command[i].push_back(ms);
      out.all.push_back(ms);
    }
    std::this_thread::sleep_for(kPace);
  }
  return out;
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

// What keeps the slow work going, and what it has done.
struct Stalling {
  std::atomic<bool> on = true;
  std::atomic<int> name_runs = 0;
  std::atomic<double> longest_run_s = 0;
  std::atomic<int> host_commands = 0;
};

// Runs of the slow names, a fresh run as soon as one ends.
asio::awaitable<void> slow_name_runs(Stalling& s, tc::NameLookup slow) {
  std::vector<tc::ResourceName> names;
  for (int i = 0; i < kSlowNames; ++i) names.push_back({i, fmt::format("slow{}.test", i)});
  while (s.on) {
    auto queue = std::make_shared<tc::ResultQueue<tc::NameRun>>([] {});
    const Clock::time_point start = Clock::now();
    auto run = tc::resolve_resource_names(names, tc::ResultSender<tc::NameRun>(queue), slow,
                                          [](std::string_view) {});
    co_await std::move(run);
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    if (took > s.longest_run_s) s.longest_run_s = took;
    ++s.name_runs;
  }
}

// Host commands of 2 s, back to back.
asio::awaitable<void> slow_host_commands(Stalling& s, tc::runtime::BlockingPool& host_network) {
  while (s.on) {
    auto command = tc::os_routes::run_command(host_network, "/usr/bin/sleep", {"2"});
    (void)co_await std::move(command);
    ++s.host_commands;
  }
}

}  // namespace

int main() {
  const fs::path dir =
      fs::temp_directory_path() / fmt::format("tarnwick-bench-stalls-{}", getpid());
  fs::create_directories(dir);

  tc::AppState app;
  tc::runtime::BlockingRoles pools;
  NoShell shell;
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  // The status command crosses a socket pair to the helper's service, as in the program; the
  // service serves a tunnel that is not running.
  tc::tunnel_link::ServiceEnv service_env;
  service_env.watchdog = false;
  std::future<void> served;
  tc::tunnel_link::HelperLink link(io.get_executor(), [&]() -> tc::Result<int> {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
      return tc::fail("socketpair failed");
    served =
        asio::co_spawn(io, tc::tunnel_link::serve(pair[1], app, service_env), asio::use_future);
    return pair[0];
  });
  if (!link.ensure_started()) return 1;
  tarnwick_app::CommandContext context{link, pools, dir / "config", shell};
  // The program's runtime: two threads.
  std::vector<std::thread> runtime;
  for (int i = 0; i < 2; ++i) runtime.emplace_back([&io] { io.run(); });
  const std::vector<tarnwick_app::CommandTable> modules = tarnwick_app::command_modules();
  tarnwick_app::Dispatcher dispatcher(context, io.get_executor(), modules);

  bool ok = true;
  // Warm: the first call makes the configuration folder.
  for (const char* name : kLocal) (void)timed_call(dispatcher, name, ok);
  const Latencies quiet = measure(dispatcher, kQuietFor, ok);

  std::uint16_t port = 0;
  const int silent = silent_server(port);
  if (silent < 0) {
    std::fprintf(stderr, "no silent server\n");
    return 1;
  }
  std::atomic<int> admin_answered = 0;
  const std::string admin_args =
      fmt::format(R"({{"serverUrl":"http://127.0.0.1:{}","token":"tok-admin"}})", port);
  for (int i = 0; i < kHangingAdmin; ++i) {
    dispatcher.dispatch(i % 2 ? "admin_list_users" : "admin_list_networks", admin_args,
                        [&admin_answered](tarnwick_app::CommandResult r) {
                          // None should end while the bench runs; say why one did.
                          if (!r) std::fprintf(stderr, "admin call ended: %s\n", r.error().c_str());
                          ++admin_answered;
                        });
  }
  // Slow names, a fresh run as soon as one ends.
  tc::NameLookup slow;
  slow.lookup = [](const std::string&) -> tc::Result<std::vector<asio::ip::address>> {
    std::this_thread::sleep_for(kNameTakes);
    return std::vector<asio::ip::address>{asio::ip::make_address("192.0.2.1")};
  };
  Stalling stalling;
  asio::co_spawn(io, slow_name_runs(stalling, std::move(slow)), asio::detached);
  asio::co_spawn(io, slow_host_commands(stalling, pools.host_network), asio::detached);
  // Let everything get under way: the requests connected and sent, the lookups started.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const Latencies stalled = measure(dispatcher, kStalledFor, ok);
  stalling.on = false;

  std::printf("%-22s %10s %10s %12s %12s\n", "command", "quiet p50", "quiet p99", "stalled p50",
              "stalled p99");
  for (std::size_t i = 0; i < std::size(kLocal); ++i) {
    std::printf("%-22s %10.3f %10.3f %12.3f %12.3f  ms (%zu calls stalled)\n", kLocal[i],
                percentile(quiet.per_command[i], 0.5), percentile(quiet.per_command[i], 0.99),
                percentile(stalled.per_command[i], 0.5), percentile(stalled.per_command[i], 0.99),
                stalled.per_command[i].size());
  }
  const double quiet_p99 = percentile(quiet.all, 0.99);
  const double stalled_p99 = percentile(stalled.all, 0.99);
  std::printf(
      "in flight meanwhile: %d admin requests (%d answered), %d names of %.0f s each "
      "(%d runs done, the longest in %.2f s), host commands of 2 s (%d done)\n",
      kHangingAdmin, admin_answered.load(), kSlowNames,
      std::chrono::duration<double>(kNameTakes).count(), stalling.name_runs.load(),
      stalling.longest_run_s.load(), stalling.host_commands.load());
  std::printf("ratio p99 stalled/quiet: %.2f\n", stalled_p99 / std::max(quiet_p99, 1e-6));
  if (!ok) {
    std::fprintf(stderr, "a local command failed\n");
    return 1;
  }
  std::printf("local command p99 ms while servers hang: %.2f\n", stalled_p99);
  std::fflush(nullptr);
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  // The hanging requests and lookups are abandoned with the process.
  std::_Exit(0);
}
