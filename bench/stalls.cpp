// Local commands while everything slow hangs: 16 admin requests to a server that takes the
// connection and never answers, 8 resource names that each take 3 s to resolve, and host
// commands of 2 s each back to back. The page's local commands (settings, profiles, tunnel
// status) go through the real dispatcher with the program's command modules, first on a
// quiet process, then while all of that is in flight, and their latencies are set side by
// side.
//
// Then, in a network namespace with a name server and a relay of its own: 20 admin calls to
// a server whose name resolves after 200 ms, reached through a relay that holds each connect
// and each first answer 200 ms; and admin calls to a working server, first alone, then while
// 8 calls to a name whose name server never answers wait (each given up after 1 s and sent
// again at once). Last, settings and profile commands while 2 calls wait on a keyring that
// never answers (a Secret Service on a private bus that reads no message).
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "admin_client/http_client.hpp"
#include "admin_commands/admin_commands.hpp"
#include "bridge/dispatcher.hpp"
#include "config_agent/resource_names.hpp"
#include "os_routes/run_command.hpp"
#include "runtime/blocking_roles.hpp"
#include "support/delayed_path.hpp"
#include "support/double_process.hpp"
#include "support/ns_io.hpp"
#include "support/silent_keyring.hpp"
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

// A body whose value has no empty state, as a future can hold it.
template <class T>
asio::awaitable<std::optional<T>> optional_of(asio::awaitable<T> body) {
  co_return co_await std::move(body);
}

// One admin command, run in `io`'s namespace; its result (an error when none came in a
// minute) and how long it took in milliseconds.
std::pair<tarnwick_app::CommandResult, double> admin_call(tarnwick_test::NsIo& io,
                                                          tarnwick_app::CommandContext& ctx,
                                                          std::string_view name,
                                                          const std::string& args) {
  for (const auto& e : tarnwick_app::admin_commands()) {
    if (e.name != name) continue;
    const Clock::time_point start = Clock::now();
    auto future = io.spawn(optional_of(e.handler(ctx, args)));
    if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
      return {tc::fail("no answer"), 0};
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    return {std::move(*future.get()), ms};
  }
  return {tc::fail("no command"), 0};
}

struct PathFigures {
  int answered = 0;
  double alone_p99 = 0;
  double beside_never_p99 = 0;
  int never_given_up = 0;
  std::string failure;
};

// The admin client across a slow path and beside a name that never resolves.
PathFigures slow_path_figures(tc::tunnel_link::HelperLink& link, const fs::path& config) {
  constexpr int kThroughPath = 20;
  constexpr int kNever = 8;
  constexpr int kCalls = 60;
  PathFigures out;
  tarnwick_test::DelayedPath path;
  if (!path.failure().empty()) {
    out.failure = path.failure();
    return out;
  }
  const std::string line = path.start(
      {tarnwick_test::kDoublePython, std::string(TARNWICK_DOUBLES_DIR) + "/admin_server.py",
       "--host", "127.0.0.1", "--port", "0", "--control-port", "0", "--exit-on-stdin-eof"});
  const auto port_at = line.find("\"port\": ");
  if (port_at == std::string::npos) {
    out.failure = "the admin double did not start";
    return out;
  }
  const int admin = std::stoi(line.substr(port_at + 8));
  const int relay = path.relay_to(admin, 200);
  tarnwick_test::NsIo io(path.ns(), path.resolv_conf());
  if (relay == 0 || !io.entered()) {
    out.failure = "no relay or namespace";
    return out;
  }
  NoShell shell;
  tarnwick_app::CommandContext ctx{link, io.roles(), config, shell};

  // Twenty at once through the slow name and the slow path.
  const std::string slow =
      fmt::format(R"({{"serverUrl":"http://slow-admin.test:{}","token":"tok-admin"}})", relay);
  std::vector<std::future<std::pair<tarnwick_app::CommandResult, double>>> through;
  for (int i = 0; i < kThroughPath; ++i)
    through.push_back(std::async(std::launch::async,
                                 [&] { return admin_call(io, ctx, "admin_list_users", slow); }));
  for (auto& f : through) {
    auto [r, ms] = f.get();
    if (r)
      ++out.answered;
    else
      std::fprintf(stderr, "through the slow path: %s\n", r.error().c_str());
  }

  const std::string working =
      fmt::format(R"({{"serverUrl":"http://127.0.0.1:{}","token":"tok-admin"}})", admin);
  auto calls = [&] {
    std::vector<double> ms;
    for (int i = 0; i < kCalls; ++i) {
      auto [r, took] = admin_call(io, ctx, "admin_list_users", working);
      if (r) ms.push_back(took);
    }
    return percentile(ms, 0.99);
  };
  out.alone_p99 = calls();
  // Eight calls to a name that never resolves, each sent again as soon as it was given up.
  std::atomic<bool> on = true;
  std::atomic<int> given_up = 0;
  auto never = [&]() -> asio::awaitable<void> {
    while (on) {
      auto request = tarnwick_app::admin::http_get("http://never-admin.test/admin/users");
      request.limit = std::chrono::milliseconds(1000);
      auto sending = tarnwick_app::admin::send_admin_request(std::move(request));
      (void)co_await std::move(sending);
      ++given_up;
    }
  };
  for (int i = 0; i < kNever; ++i) asio::co_spawn(io.io(), never(), asio::detached);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  out.beside_never_p99 = calls();
  // Long enough for every one of them to have been given up at least once meanwhile.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  out.beside_never_p99 = std::max(out.beside_never_p99, calls());
  on = false;
  out.never_given_up = given_up;
  // The calls still waiting are abandoned with the namespace's runtime.
  io.io().stop();
  return out;
}

}  // namespace

int main() {
  // Before anything in this process reaches the keyring: every keyring call goes to one that
  // never answers.
  const std::string keyring_failure = tarnwick_test::SilentKeyring::get().failure();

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
  std::future<void> served;
  tc::tunnel_link::HelperLink link(
      io.get_executor(), [&]() -> tc::Result<tc::tunnel_link::HelperChild> {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
          return tc::fail("socketpair failed");
        served =
            asio::co_spawn(io, tc::tunnel_link::serve(pair[1], app, service_env), asio::use_future);
        return tc::tunnel_link::HelperChild{pair[0]};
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
  slow.lookup = [](std::string,
                   std::chrono::milliseconds) -> asio::awaitable<tc::resolver::Answer> {
    asio::steady_timer taking(co_await asio::this_coro::executor, kNameTakes);
    co_await taking.async_wait(asio::use_awaitable);
    co_return tc::resolver::Answer::found({asio::ip::make_address("192.0.2.1")});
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

  const PathFigures path = slow_path_figures(link, dir / "path-config");
  if (!path.failure.empty()) {
    std::fprintf(stderr, "no slow path: %s\n", path.failure.c_str());
    return 1;
  }
  std::printf(
      "admin call p99 ms: %.2f alone, %.2f beside 8 calls to a name that never resolves "
      "(%d of those given up at their 1 s limit meanwhile)\n",
      path.alone_p99, path.beside_never_p99, path.never_given_up);

  // Two calls that need a secret wait on the silent keyring; settings and profiles go on.
  if (!keyring_failure.empty()) {
    std::fprintf(stderr, "no silent keyring: %s\n", keyring_failure.c_str());
    return 1;
  }
  constexpr const char* kSecretArgs =
      R"({"config":{"private_key_b64":"qK1Oy2VxCFvAP0bNxoC9DjPbnsUI6yH1b9uHpQsQ6Hs=",)"
      R"("tunnel_address":"10.77.0.9","server_url":"https://coord.test","device_token":"t"}})";
  std::atomic<int> secret_answered = 0;
  for (int i = 0; i < 2; ++i) {
    dispatcher.dispatch("wg_save_config", kSecretArgs,
                        [&secret_answered](tarnwick_app::CommandResult) { ++secret_answered; });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::vector<double> keyring_local;
  const Clock::time_point keyring_until = Clock::now() + std::chrono::milliseconds(2500);
  bool keyring_ok = true;
  while (Clock::now() < keyring_until) {
    for (const char* name : {"tarn_load_settings", "tarn_list_profiles"})
      keyring_local.push_back(timed_call(dispatcher, name, keyring_ok));
    std::this_thread::sleep_for(kPace);
  }
  std::printf("keyring calls still waiting meanwhile: %d of 2; local commands p50 %.3f ms\n",
              2 - secret_answered.load(), percentile(keyring_local, 0.5));
  if (!keyring_ok) {
    std::fprintf(stderr, "a local command failed while the keyring hung\n");
    return 1;
  }

  std::printf("admin calls answered through a 200 ms path: %d of 20\n", path.answered);
  std::printf("admin call p99 ms while another server name never resolves: %.2f\n",
              path.beside_never_p99);
  std::printf("local command p99 ms while the keyring hangs: %.2f\n",
              percentile(keyring_local, 0.99));
  std::printf("local command p99 ms while servers hang: %.2f\n", stalled_p99);
  std::fflush(nullptr);
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  // The hanging requests and lookups are abandoned with the process.
  std::_Exit(0);
}
