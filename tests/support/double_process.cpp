/*
 * Starts helper processes with piped stdin and stdout and talks to their control API over a plain
 * blocking socket. A caller spawns a double, reads its ready line to learn that it is up, and then
 * sends requests, one connection each. Entering a namespace changes only the calling thread, so it
 * is done in the forked child or on a short-lived thread, and the test's own threads stay where
 * they are.
 */
#include "support/double_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <boost/json.hpp>

namespace tarnwick_test {

namespace json = boost::json;

namespace {

// Enters the named network namespace; false when it cannot.
bool enter_netns(const std::string& netns) {
  const int fd = open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool entered = setns(fd, CLONE_NEWNET) == 0;
  close(fd);
  return entered;
}

// A socket made inside `netns` (or here): a socket keeps the namespace it was made in, so
// only its creation needs a thread that entered the namespace.
int socket_in(const std::string& netns, int domain, int type) {
  if (netns.empty()) return socket(domain, type, 0);
  int fd = -1;
  // The join makes `fd` readable here; it stays -1 if the namespace cannot be entered.
  std::thread([&] {
    if (enter_netns(netns)) fd = socket(domain, type, 0);
  }).join();
  return fd;
}

}  // namespace

// The caller owns both descriptors and must reap the pid. args[0] has to be a path, since execv
// does not search PATH.
pid_t spawn_double(const std::vector<std::string>& args, int& stdin_fd, int& stdout_fd,
                   const std::string& netns) {
  int in[2];
  int out[2];
  // Close-on-exec keeps these ends out of doubles started later; an inherited write end would stop
  // this child from seeing its stdin close. The dup2 copies lack the flag and survive execv.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(in[0], STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    if (!netns.empty() && !enter_netns(netns)) _exit(126);
    execv(argv[0], argv.data());
    _exit(127);
  }
  // With the child's ends closed here, read_line() gets end of stream when the child exits.
  close(in[0]);
  close(out[1]);
  stdin_fd = in[1];
  stdout_fd = out[0];
  return pid;
}

std::string read_line(int fd) {
  std::string line;
  char c = 0;
  // Single-byte reads leave everything after the newline in the pipe for later readers.
  while (read(fd, &c, 1) == 1) {
    if (c == '\n') return line;
    line.push_back(c);
  }
  return line;
}

std::string url_escape(std::string_view text) {
  std::string out;
  for (const char c : text) {
    // isalnum needs a non-negative value, so bytes above 127 are converted first. "a b/c" becomes
    // "a%20b%2Fc".
    const auto b = static_cast<unsigned char>(c);
    if (std::isalnum(b) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(c);
    } else {
      out += fmt::format("%{:02X}", b);
    }
  }
  return out;
}

ControlReply control_request(const std::string& netns, const std::string& host, int port,
                             std::string_view method, std::string_view target,
                             const std::string& body) {
  const int fd = socket_in(netns, AF_INET, SOCK_STREAM | SOCK_CLOEXEC);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  // Takes a numeric IPv4 address; no name is looked up.
  inet_pton(AF_INET, host.c_str(), &address.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    throw std::runtime_error("cannot reach the double's control port");
  }
  const std::string text = fmt::format(
      "{} {} HTTP/1.1\r\nHost: {}:{}\r\nConnection: close\r\nContent-Type: application/json\r\n"
      "Content-Length: {}\r\n\r\n{}",
      method, target, host, port, body.size(), body);
  std::size_t sent = 0;
  while (sent < text.size()) {
    const ssize_t n = write(fd, text.data() + sent, text.size() - sent);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string response;
  char buffer[4096];
  // The request asks for "Connection: close", so end of stream marks the end of the reply.
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    response.append(buffer, static_cast<std::size_t>(n));
  }
  close(fd);
  const auto status_start = response.find(' ');
  const auto body_start = response.find("\r\n\r\n");
  if (status_start == std::string::npos || body_start == std::string::npos) {
    throw std::runtime_error("malformed reply from the double");
  }
  ControlReply reply;
  // In "HTTP/1.1 404 Not Found" the first space is at 8, so characters 9 to 11 give 404.
  reply.status = std::stoi(response.substr(status_start + 1, 3));
  reply.body = json::parse(response.substr(body_start + 4));
  return reply;
}

}  // namespace tarnwick_test
