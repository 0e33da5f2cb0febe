// tarnwick-tunnel: a whole tunnel run without any window, for tests. Reads a device
// configuration (the JSON form with its secrets) and a settings file, starts the tunnel as
// the desktop client would, and stops it on SIGTERM or SIGINT.
//
//   tarnwick-tunnel [--resolver-dir=DIR] CONFIG.json SETTINGS.json [THREADS]
//
// --resolver-dir moves the run's resolver files away from /etc/resolver (tests share the
// host's file system with every namespace they make) and leaves the link's DNS alone: the
// host's systemd-resolved does not know the namespace's interfaces.
//
// Prints "tarnwick-tunnel: running on <interface>" once the start succeeded, or
// "tarnwick-tunnel: start failed: <error>" and exits with 1. After the stop it prints
// "tarnwick-tunnel: stopped". A run that fails (its TUN device is gone) is stopped as the
// program's disconnect would: "tarnwick-tunnel: tunnel failed: <reason>", then the stop, and
// the exit code is 1.
#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "config/app_settings.hpp"
#include "config/log.hpp"
#include "config/tunnel_config.hpp"
#include "control_msg/client_msg.hpp"
#include "platform/open_files.hpp"
#include "tunnel/app_state.hpp"
#include "tunnel/start.hpp"
#include "tunnel/teardown.hpp"

namespace {

namespace asio = boost::asio;
namespace tc = tarnwick_core;

std::string slurp(const char* path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

int die(const std::string& message) {
  std::fprintf(stderr, "tarnwick-tunnel: %s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::optional<std::filesystem::path> resolver_dir;
  constexpr std::string_view kResolverOption = "--resolver-dir=";
  if (!args.empty() && args[0].starts_with(kResolverOption)) {
    resolver_dir = args[0].substr(kResolverOption.size());
    args.erase(args.begin());
  }
  if (args.size() < 2 || args.size() > 3)
    return die("usage: tarnwick-tunnel [--resolver-dir=DIR] CONFIG.json SETTINGS.json [THREADS]");
  auto config = tc::read_tunnel_config(slurp(args[0].c_str()));
  if (!config) return die("bad config: " + config.error());
  auto settings = tc::read_app_settings(slurp(args[1].c_str()));
  if (!settings) return die("bad settings: " + settings.error());
  const unsigned threads = args.size() == 3 ? static_cast<unsigned>(std::stoul(args[2])) : 2;
  tc::tunnel::TunnelEnv env;
  if (resolver_dir) {
    // A test's tunnel: its namespace is unknown to the host's resolver, which stays alone.
    env.resolver_dir = *resolver_dir;
    env.link_dns = false;
  }

  tc::start_logging();
  // The gateway and the tunnel hold a descriptor per connection and per peer path.
  if (auto raised = tc::platform::raise_open_file_limit(); !raised) {
    tc::log_line("[tarnwick] could not raise the open-file limit: {}", raised.error());
  }
  // The version the desktop program registers at start, so that runs of this tool greet the
  // server as the program does.
  tc::store_client_version("0.18.0");
  asio::io_context io;
  tc::AppState state;
  int exit_code = 0;

  asio::signal_set signals(io, SIGTERM, SIGINT);
  // The failure comes on another task: it is kept, and the stop is asked for as a signal
  // would, which the set keeps even when nothing waits for it yet.
  std::mutex failure_mutex;
  std::optional<std::string> failure;
  env.on_failure = [&](std::string_view reason) {
    {
      std::lock_guard lock(failure_mutex);
      failure = std::string(reason);
    }
    ::raise(SIGTERM);
  };
  auto run = [&]() -> asio::awaitable<void> {
    auto started = co_await tc::tunnel::start_tunnel(state, std::move(*config), *settings, env);
    if (!started) {
      std::printf("tarnwick-tunnel: start failed: %s\n", started.error().c_str());
      std::fflush(stdout);
      exit_code = 1;
      io.stop();
      co_return;
    }
    std::string name;
    {
      auto guard = co_await state.tunnel_lock.lock();
      if (state.tunnel) name = state.tunnel->interface_name;
    }
    std::printf("tarnwick-tunnel: running on %s\n", name.c_str());
    std::fflush(stdout);
    co_await signals.async_wait(asio::use_awaitable);
    {
      std::lock_guard lock(failure_mutex);
      if (failure) {
        std::printf("tarnwick-tunnel: tunnel failed: %s\n", failure->c_str());
        std::fflush(stdout);
        exit_code = 1;
      }
    }
    co_await tc::tunnel::stop_tunnel(state, env);
    std::printf("tarnwick-tunnel: stopped\n");
    std::fflush(stdout);
    io.stop();
  };
  asio::co_spawn(io, run(), asio::detached);

  std::vector<std::thread> workers;
  for (unsigned i = 1; i < std::max(1u, threads); ++i) workers.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& worker : workers) worker.join();
  return exit_code;
}
