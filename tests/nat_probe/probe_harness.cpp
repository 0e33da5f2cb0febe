#include "nat_probe/probe_harness.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>

#include <boost/json.hpp>

extern char** environ;

namespace tarnwick_test {

namespace ip = boost::asio::ip;

ProbeResponder::ProbeResponder(const std::vector<std::string>& args,
                               const std::vector<std::string>& prefix) {
  std::vector<std::string> argv = prefix;
  argv.push_back("/usr/bin/python3");
  argv.push_back(TARNWICK_PROBE_RESPONDER);
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> raw;
  for (auto& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);

  const std::string out = (dir_ / "out").string();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (posix_spawnp(&pid_, raw[0], &fa, nullptr, raw.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&fa);
  if (pid_ < 0) return;

  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    std::ifstream in(out);
    std::string line;
    if (std::getline(in, line) && !line.empty() && in.good()) {
      const auto v = boost::json::parse(line).as_object();
      address_ = std::string(v.at("address").as_string());
      port_ = static_cast<std::uint16_t>(v.at("port").as_int64());
      if (v.at("other_port").is_int64())
        other_port_ = static_cast<std::uint16_t>(v.at("other_port").as_int64());
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

ProbeResponder::~ProbeResponder() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

ip::udp::endpoint ProbeResponder::endpoint() const {
  return ip::udp::endpoint(ip::make_address(address_), port_);
}

std::vector<std::string> ProbeResponder::requests() const {
  std::ifstream in(dir_ / "out");
  std::vector<std::string> out;
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

void Lines::add(std::string_view line) {
  std::lock_guard lock(mutex_);
  lines_.emplace_back(line);
}

std::vector<std::string> Lines::all() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

bool Lines::wait_for(std::string_view part, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    for (const auto& line : all())
      if (line.find(part) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

tarnwick_core::nat_probe::ProbeEnv Lines::env(tarnwick_core::runtime::Clock& clock) {
  tarnwick_core::nat_probe::ProbeEnv env;
  env.clock = &clock;
  env.log = [this](std::string_view line) { add(line); };
  return env;
}

bool wait_for_sleeper(const tarnwick_core::runtime::ManualClock& clock,
                      std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (clock.sleepers() == 0) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

void pump_clock(tarnwick_core::runtime::ManualClock& clock, const std::atomic<bool>& done,
                std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (clock.sleepers() > 0) clock.advance(std::chrono::milliseconds(50));
  }
}

void IoThread::start(boost::asio::awaitable<void> body) {
  boost::asio::co_spawn(ioc_, std::move(body), [this](std::exception_ptr) { done_ = true; });
  thread_ = std::thread([this] { ioc_.run(); });
}

bool IoThread::wait(std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done_) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

void IoThread::stop() {
  ioc_.stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace tarnwick_test
