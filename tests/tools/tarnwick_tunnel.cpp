// tarnwick-tunnel: a whole tunnel run without any window, for tests. Reads a device
// configuration (the JSON form with its secrets) and a settings file, starts the tunnel as
// the desktop client would, and stops it on SIGTERM or SIGINT.
//
//   tarnwick-tunnel CONFIG.json SETTINGS.json [THREADS]
//
// Prints "tarnwick-tunnel: running on <interface>" once the start succeeded, or
// "tarnwick-tunnel: start failed: <error>" and exits with 1. After the stop it prints
// "tarnwick-tunnel: stopped".
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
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
  if (argc < 3 || argc > 4)
    return die("usage: tarnwick-tunnel CONFIG.json SETTINGS.json [THREADS]");
  auto config = tc::read_tunnel_config(slurp(argv[1]));
  if (!config) return die("bad config: " + config.error());
  auto settings = tc::read_app_settings(slurp(argv[2]));
  if (!settings) return die("bad settings: " + settings.error());
  const unsigned threads = argc == 4 ? static_cast<unsigned>(std::stoul(argv[3])) : 2;

  tc::start_logging();
  asio::io_context io;
  tc::AppState state;
  int exit_code = 0;

  asio::signal_set signals(io, SIGTERM, SIGINT);
  auto run = [&]() -> asio::awaitable<void> {
    auto started = co_await tc::tunnel::start_tunnel(state, std::move(*config), *settings);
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
    co_await tc::tunnel::stop_tunnel(state);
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
