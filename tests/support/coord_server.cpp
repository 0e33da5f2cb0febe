#include "support/coord_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/json.hpp>

#ifndef TARNWICK_DOUBLES_DIR
#error "TARNWICK_DOUBLES_DIR must name tests/doubles"
#endif

namespace tarnwick_test {

namespace json = boost::json;

namespace {

constexpr const char* kPython = "/usr/bin/python3";

// Enters the named network namespace; false when it cannot.
bool enter_netns(const std::string& netns) {
  const int fd = open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool entered = setns(fd, CLONE_NEWNET) == 0;
  close(fd);
  return entered;
}

// Runs argv (inside `netns` when one is named) with stdin and stdout as pipes; returns the pid.
pid_t spawn(const std::vector<std::string>& args, int& stdin_fd, int& stdout_fd,
            const std::string& netns = {}) {
  int in[2];
  int out[2];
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
  close(in[0]);
  close(out[1]);
  stdin_fd = in[1];
  stdout_fd = out[0];
  return pid;
}

// A socket made inside `netns` (or here): a socket keeps the namespace it was made in, so
// only its creation needs a thread that entered the namespace.
int socket_in(const std::string& netns, int domain, int type) {
  if (netns.empty()) return socket(domain, type, 0);
  int fd = -1;
  std::thread([&] {
    if (enter_netns(netns)) fd = socket(domain, type, 0);
  }).join();
  return fd;
}

std::string read_line(int fd) {
  std::string line;
  char c = 0;
  while (read(fd, &c, 1) == 1) {
    if (c == '\n') return line;
    line.push_back(c);
  }
  return line;
}

std::string url_escape(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (std::isalnum(b) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(c);
    } else {
      out += fmt::format("%{:02X}", b);
    }
  }
  return out;
}

}  // namespace

CoordServer::CoordServer(const Options& options) : netns_(options.netns) {
  const std::string devices = options.work_dir + "/devices.json";
  std::ofstream(devices) << options.devices_json;
  std::vector<std::string> args = {kPython, std::string(TARNWICK_DOUBLES_DIR) + "/coord_server.py",
                                   "--devices", devices, "--exit-on-stdin-eof"};
  if (!options.host.empty()) args.insert(args.end(), {"--host", options.host});
  if (options.port != 0) args.insert(args.end(), {"--port", std::to_string(options.port)});
  if (!options.cert_file.empty()) {
    args.insert(args.end(), {"--cert", options.cert_file, "--key", options.key_file});
  } else if (options.tls) {
    args.insert(args.end(), {"--make-tls", options.work_dir + "/tls"});
  }
  int stdout_fd = -1;
  pid_ = spawn(args, stdin_fd_, stdout_fd, options.netns);
  const std::string line = read_line(stdout_fd);
  close(stdout_fd);
  if (line.empty()) throw std::runtime_error("the coordination double did not start");
  const json::object ready = json::parse(line).as_object();
  control_host_ = json::value_to<std::string>(ready.at("control_host"));
  control_port_ = static_cast<int>(ready.at("control_port").as_int64());
  ws_port_ = static_cast<int>(ready.at("ws_port").as_int64());
  server_url_ = json::value_to<std::string>(ready.at("server_url"));
  if (ready.at("ca_file").is_string()) ca_file_ = json::value_to<std::string>(ready.at("ca_file"));
}

CoordServer::~CoordServer() {
  if (stdin_fd_ >= 0) close(stdin_fd_);
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
}

void CoordServer::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
  if (stdin_fd_ >= 0) close(stdin_fd_);
  stdin_fd_ = -1;
}

CoordServer::Reply CoordServer::request(std::string_view method, std::string_view target,
                                        const std::string& body) {
  const int fd = socket_in(netns_, AF_INET, SOCK_STREAM | SOCK_CLOEXEC);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(control_port_));
  inet_pton(AF_INET, control_host_.c_str(), &address.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    throw std::runtime_error("cannot reach the coordination double's control port");
  }
  const std::string text = fmt::format(
      "{} {} HTTP/1.1\r\nHost: {}:{}\r\nConnection: close\r\nContent-Type: application/json\r\n"
      "Content-Length: {}\r\n\r\n{}",
      method, target, control_host_, control_port_, body.size(), body);
  std::size_t sent = 0;
  while (sent < text.size()) {
    const ssize_t n = write(fd, text.data() + sent, text.size() - sent);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string response;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    response.append(buffer, static_cast<std::size_t>(n));
  }
  close(fd);
  const auto status_start = response.find(' ');
  const auto body_start = response.find("\r\n\r\n");
  if (status_start == std::string::npos || body_start == std::string::npos) {
    throw std::runtime_error("malformed reply from the coordination double");
  }
  Reply reply;
  reply.status = std::stoi(response.substr(status_start + 1, 3));
  reply.body = json::parse(response.substr(body_start + 4));
  return reply;
}

CoordServer::Reply CoordServer::get(std::string_view path_and_query) {
  return request("GET", path_and_query, "");
}

CoordServer::Reply CoordServer::post(std::string_view path, const json::value& body) {
  return request("POST", path, json::serialize(body));
}

json::value CoordServer::wait_frame(std::string_view device, std::string_view type, int count,
                                    double timeout_s, std::string_view frame) {
  std::string target = fmt::format("/control/wait?device={}&count={}&timeout={}",
                                   url_escape(device), count, timeout_s);
  if (!type.empty()) target += "&kind=" + url_escape(type);
  if (!frame.empty()) target += "&frame=" + url_escape(frame);
  Reply reply = get(target);
  if (reply.status != 200) {
    throw std::runtime_error(fmt::format("wait for {} frame {} of {}: {}", device, count,
                                         type.empty() ? "any type" : type,
                                         json::serialize(reply.body)));
  }
  return reply.body.at("frame");
}

json::value CoordServer::wait_event(std::string_view device, std::string_view event, int count,
                                    double timeout_s) {
  Reply reply = get(fmt::format("/control/wait_event?device={}&event={}&count={}&timeout={}",
                                url_escape(device), url_escape(event), count, timeout_s));
  if (reply.status != 200) {
    throw std::runtime_error(fmt::format("wait for {} event {} #{}: {}", device, event, count,
                                         json::serialize(reply.body)));
  }
  return reply.body.at("event");
}

json::value CoordServer::messages(std::string_view device) {
  return get("/control/messages?device=" + url_escape(device)).body;
}

json::value CoordServer::events(std::string_view device) {
  return get("/control/events?device=" + url_escape(device)).body.at("events");
}

void CoordServer::push_text(std::string_view device, std::string_view text) {
  Reply reply = post("/control/push", {{"device", device}, {"text", text}});
  if (reply.status != 200) {
    throw std::runtime_error("push failed: " + json::serialize(reply.body));
  }
}

void CoordServer::push_kind(std::string_view device, std::string_view kind,
                            const json::value& args) {
  Reply reply = post("/control/push", {{"device", device}, {"kind", kind}, {"args", args}});
  if (reply.status != 200) {
    throw std::runtime_error("push failed: " + json::serialize(reply.body));
  }
}

void CoordServer::set_auth(std::string_view device, const json::value& mode) {
  Reply reply = post("/control/auth", {{"device", device}, {"mode", mode}});
  if (reply.status != 200) {
    throw std::runtime_error("auth change failed: " + json::serialize(reply.body));
  }
}

TestCa make_test_ca(const std::string& dir, const std::vector<std::string>& names) {
  std::vector<std::string> args = {kPython, std::string(TARNWICK_DOUBLES_DIR) + "/tls_ca.py", dir};
  args.insert(args.end(), names.begin(), names.end());
  int in = -1;
  int out = -1;
  const pid_t pid = spawn(args, in, out);
  close(in);
  const std::string line = read_line(out);
  close(out);
  int status = 0;
  waitpid(pid, &status, 0);
  if (line.empty()) throw std::runtime_error("could not make a test CA");
  const json::value made = json::parse(line);
  return {json::value_to<std::string>(made.at("ca_cert")),
          json::value_to<std::string>(made.at("cert")),
          json::value_to<std::string>(made.at("key"))};
}

std::string make_unrelated_ca(const std::string& dir) {
  return make_test_ca(dir, {}).ca_file;
}

}  // namespace tarnwick_test
