/*
 * Builds a slow network path for tests out of Python doubles running inside one network namespace.
 * The constructor writes the resolver file and any records, then launches the name server; relays
 * are added later through the same start() routine. Each child is remembered with its pipes, so
 * the destructor can stop and reap them together. The name server's output pipe carries first its
 * ready line and then its query log.
 */
#include "support/delayed_path.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <boost/json.hpp>

#include "support/double_process.hpp"

namespace tarnwick_test {

DelayedPath::DelayedPath(const std::string& records) {
  ns_ = lab_.add();
  if (ns_.empty()) {
    failure_ = "could not make a network namespace";
    return;
  }
  // One name server that answers slowly or not at all; a lookup it never answers is tried
  // for minutes, far longer than any test runs.
  resolv_conf_ = dir_.path() / "resolv.conf";
  // 30 s for each of 5 attempts gives about 150 s.
  std::ofstream(resolv_conf_) << "nameserver 127.0.0.1\noptions timeout:30 attempts:5\n";
  std::vector<std::string> server = {
      kDoublePython,   std::string(TARNWICK_DOUBLES_DIR) + "/slow_name_server.py",
      "127.0.0.1",     "127.0.0.1",
      "--delay-ms",    "200",
      "--revive-file", revive_file().string()};
  if (!records.empty()) {
    const auto path = dir_.path() / "records";
    std::ofstream(path) << records;
    server.insert(server.end(), {"--records", path.string()});
  }
  const std::string line = start(server);
  if (line != "listening") failure_ = "the name server did not start: " + line;
}

DelayedPath::~DelayedPath() {
  for (const Process& p : processes_) {
    ::close(p.stdin_fd);
    ::kill(p.pid, SIGTERM);
  }
  // Waiting comes after all children were told to stop, so they shut down in parallel. The
  // namespace and directory members outlive this body.
  for (const Process& p : processes_) {
    ::waitpid(p.pid, nullptr, 0);
    ::close(p.stdout_fd);
  }
}

std::string DelayedPath::start(const std::vector<std::string>& args) {
  Process p;
  p.pid = spawn_double(args, p.stdin_fd, p.stdout_fd, ns_);
  // Recorded before the read, so a child that dies without a line is still reaped.
  processes_.push_back(p);
  return read_line(p.stdout_fd);
}

std::vector<std::string> DelayedPath::name_server_queries() {
  std::vector<std::string> lines;
  if (processes_.empty()) return lines;
  // The constructor starts the name server first, ahead of relays.
  const int fd = processes_.front().stdout_fd;
  char buffer[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) != 1 || (p.revents & POLLIN) == 0) break;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    queries_.append(buffer, static_cast<std::size_t>(n));
  }
  // With "slow 1\nslo" buffered, "slow 1" is returned and "slo" waits for the next call.
  for (auto end = queries_.find('\n'); end != std::string::npos; end = queries_.find('\n')) {
    lines.push_back(queries_.substr(0, end));
    queries_.erase(0, end + 1);
  }
  return lines;
}

int DelayedPath::relay_to(int port, int delay_ms) {
  const std::string delay = std::to_string(delay_ms);
  const std::string line =
      start({kDoublePython, std::string(TARNWICK_DOUBLES_DIR) + "/delay_relay.py", "127.0.0.1",
             "127.0.0.1", std::to_string(port), "--connect-ms", delay, "--first-ms", delay});
  boost::system::error_code ec;
  const boost::json::value ready = boost::json::parse(line, ec);
  if (ec || !ready.is_object()) return 0;
  return static_cast<int>(ready.at("port").to_number<int>());
}

}  // namespace tarnwick_test
