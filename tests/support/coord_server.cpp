/*
 * Runs the Python coordination double as a child process and lets tests watch and steer it over
 * its HTTP control interface. The constructor turns the options into arguments, starts the child,
 * and takes addresses and ports from the one line of JSON it prints. Requests then go through
 * request(), which hands back status and body as they are; the waiting and pushing methods throw
 * on any status but 200. Two free functions run a second script once to make certificates for
 * tests.
 */
#include "support/coord_server.hpp"

#include "support/double_process.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>
#include <boost/json.hpp>

#ifndef TARNWICK_DOUBLES_DIR
#error "TARNWICK_DOUBLES_DIR must name tests/doubles"
#endif

namespace tarnwick_test {

namespace json = boost::json;

CoordServer::CoordServer(const Options& options) : netns_(options.netns) {
  const std::string devices = options.work_dir + "/devices.json";
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the child is started and given the path.
  std::ofstream(devices) << options.devices_json;
  std::vector<std::string> args = {kDoublePython,
                                   std::string(TARNWICK_DOUBLES_DIR) + "/coord_server.py",
                                   "--devices", devices, "--exit-on-stdin-eof"};
  // Host and port are passed only when set; otherwise the double is left to its own defaults.
  if (!options.host.empty()) args.insert(args.end(), {"--host", options.host});
  if (options.port != 0) args.insert(args.end(), {"--port", std::to_string(options.port)});
  for (const auto& key : options.setup_keys) args.insert(args.end(), {"--setup-key", key});
  // A certificate supplied by the test takes precedence over the tls option, which only asks the
  // double to make its own below work_dir.
  if (!options.cert_file.empty()) {
    args.insert(args.end(), {"--cert", options.cert_file, "--key", options.key_file});
  } else if (options.tls) {
    args.insert(args.end(), {"--make-tls", options.work_dir + "/tls"});
  }
  int stdout_fd = -1;
  pid_ = spawn_double(args, stdin_fd_, stdout_fd, options.netns);
  const std::string line = read_line(stdout_fd);
  close(stdout_fd);
  // An empty line means that the child ended or failed before it could report its ports.
  if (line.empty()) throw std::runtime_error("the coordination double did not start");
  const json::object ready = json::parse(line).as_object();
  control_host_ = json::value_to<std::string>(ready.at("control_host"));
  control_port_ = static_cast<int>(ready.at("control_port").as_int64());
  ws_port_ = static_cast<int>(ready.at("ws_port").as_int64());
  server_url_ = json::value_to<std::string>(ready.at("server_url"));
  // The member must be present, since at() throws otherwise, but it need not be a string; in that
  // case ca_file_ is left as it was.
  if (ready.at("ca_file").is_string()) ca_file_ = json::value_to<std::string>(ready.at("ca_file"));
}

CoordServer::~CoordServer() {
  // After kill() both the descriptor and the pid are -1, so the destructor then has nothing left
  // to do.
  if (stdin_fd_ >= 0) close(stdin_fd_);
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
}

// Ends the double abruptly: SIGKILL cannot be handled, so the child gets no chance to say goodbye
// to its clients. Returns only once the process is gone.
void CoordServer::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  waitpid(pid_, &status, 0);
  // Once reaped, the number may be given to another process. Clearing it keeps a second kill() or
  // the destructor from signalling that one.
  pid_ = -1;
  if (stdin_fd_ >= 0) close(stdin_fd_);
  stdin_fd_ = -1;
}

CoordServer::Reply CoordServer::request(std::string_view method, std::string_view target,
                                        const std::string& body) {
  // The namespace given at start is passed along with every request, because the control address
  // belongs to the double running there.
  ControlReply reply = control_request(netns_, control_host_, control_port_, method, target, body);
  // The status is not judged here, so tests that call get() or post() can examine refusals
  // themselves.
  return Reply{reply.status, std::move(reply.body)};
}

CoordServer::Reply CoordServer::get(std::string_view path_and_query) {
  return request("GET", path_and_query, "");
}

CoordServer::Reply CoordServer::post(std::string_view path, const json::value& body) {
  return request("POST", path, json::serialize(body));
}

// The waiting is left to the double: a single request carries the count and the timeout, and this
// call blocks until it is answered. For device "d1", count 2, timeout 1.5 and type "x" the target
// is "/control/wait?device=d1&count=2&timeout=1.5&kind=x". An empty type or frame is left out of
// the query.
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
  // Unlike the type in wait_frame, the event name is always sent, even when it is empty.
  Reply reply = get(fmt::format("/control/wait_event?device={}&event={}&count={}&timeout={}",
                                url_escape(device), url_escape(event), count, timeout_s));
  if (reply.status != 200) {
    throw std::runtime_error(fmt::format("wait for {} event {} #{}: {}", device, event, count,
                                         json::serialize(reply.body)));
  }
  return reply.body.at("event");
}

json::value CoordServer::messages(std::string_view device) {
  // Gives the whole reply body, whereas events() below takes out a single member.
  return get("/control/messages?device=" + url_escape(device)).body;
}

json::value CoordServer::events(std::string_view device) {
  return get("/control/events?device=" + url_escape(device)).body.at("events");
}

void CoordServer::push_text(std::string_view device, std::string_view text) {
  // Boost.JSON reads a list made up only of pairs that begin with a string as an object, so this
  // becomes an object with two members. The text travels as one JSON string and is not parsed on
  // this side.
  Reply reply = post("/control/push", {{"device", device}, {"text", text}});
  if (reply.status != 200) {
    throw std::runtime_error("push failed: " + json::serialize(reply.body));
  }
}

void CoordServer::push_kind(std::string_view device, std::string_view kind,
                            const json::value& args) {
  // Here only a kind and its arguments are sent, in place of the finished text that push_text
  // takes.
  Reply reply = post("/control/push", {{"device", device}, {"kind", kind}, {"args", args}});
  if (reply.status != 200) {
    throw std::runtime_error("push failed: " + json::serialize(reply.body));
  }
}

void CoordServer::set_auth(std::string_view device, const json::value& mode) {
  // The mode may be any JSON value and is passed on unchanged.
  Reply reply = post("/control/auth", {{"device", device}, {"mode", mode}});
  if (reply.status != 200) {
    throw std::runtime_error("auth change failed: " + json::serialize(reply.body));
  }
}

void CoordServer::hold_signals(std::string_view device, bool hold) {
  Reply reply = post("/control/hold_signals", {{"device", device}, {"hold", hold}});
  if (reply.status != 200) {
    throw std::runtime_error("holding signals failed: " + json::serialize(reply.body));
  }
}

// Runs the certificate script to its end and returns the three paths it prints. The names are
// appended as arguments after the directory.
TestCa make_test_ca(const std::string& dir, const std::vector<std::string>& names) {
  std::vector<std::string> args = {kDoublePython, std::string(TARNWICK_DOUBLES_DIR) + "/tls_ca.py",
                                   dir};
  args.insert(args.end(), names.begin(), names.end());
  int in = -1;
  int out = -1;
  const pid_t pid = spawn_double(args, in, out);
  // Nothing is written to the script, so its stdin is closed straight away.
  close(in);
  const std::string line = read_line(out);
  close(out);
  int status = 0;
  // Comes before the check so that the child is reaped on the throwing path too. It also means
  // that the script has ended by the time the paths are handed out.
  waitpid(pid, &status, 0);
  if (line.empty()) throw std::runtime_error("could not make a test CA");
  const json::value made = json::parse(line);
  return {json::value_to<std::string>(made.at("ca_cert")),
          json::value_to<std::string>(made.at("cert")),
          json::value_to<std::string>(made.at("key"))};
}

std::string make_unrelated_ca(const std::string& dir) {
  // No names are given and only the CA's path is kept; the certificate and key paths from the same
  // run are dropped.
  return make_test_ca(dir, {}).ca_file;
}

}  // namespace tarnwick_test
