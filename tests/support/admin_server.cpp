/*
 * Runs the Python admin double as a child process and drives it over HTTP. The constructor starts
 * the child and waits for one line of JSON on its stdout, which gives the ports and the URL; after
 * that stdout is no longer needed. The control methods go through call(), which turns a refusal
 * into an exception, so they can read the reply without checking a status. The child's stdin stays
 * open for the life of the object and is closed when it ends.
 */
#include "support/admin_server.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <strings.h>
#include <stdexcept>

#include <boost/json.hpp>

#include "support/double_process.hpp"

#ifndef TARNWICK_DOUBLES_DIR
#error "TARNWICK_DOUBLES_DIR must name tests/doubles"
#endif

namespace tarnwick_test {

namespace json = boost::json;

AdminServer::AdminServer() {
  int stdout_fd = -1;
  // The flag asks the child to end when its stdin does. As this process holds the other end in
  // stdin_fd_, the child can also end when the test dies without running the destructor.
  pid_ = spawn_double({kDoublePython, std::string(TARNWICK_DOUBLES_DIR) + "/admin_server.py",
                       "--exit-on-stdin-eof"},
                      stdin_fd_, stdout_fd);
  const std::string line = read_line(stdout_fd);
  close(stdout_fd);
  if (line.empty()) throw std::runtime_error("the admin double did not start");
  const json::object ready = json::parse(line).as_object();
  port_ = static_cast<int>(ready.at("port").as_int64());
  control_port_ = static_cast<int>(ready.at("control_port").as_int64());
  server_url_ = json::value_to<std::string>(ready.at("server_url"));
}

AdminServer::~AdminServer() {
  if (stdin_fd_ >= 0) close(stdin_fd_);
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    // Waits for the child to be gone and reaps it, so that no zombie stays behind.
    waitpid(pid_, &status, 0);
  }
}

json::value AdminServer::call(std::string_view method, std::string_view target,
                              const std::string& body) {
  ControlReply reply = control_request("", "127.0.0.1", control_port_, method, target, body);
  if (reply.status != 200) {
    throw std::runtime_error("admin double control call failed: " + json::serialize(reply.body));
  }
  return reply.body;
}

const std::string* AdminServer::Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    // The lengths are compared first, so "Accept" does not match "Accept-Encoding", and
    // strncasecmp stays within a view that need not end in a zero. The pointer returned is valid
    // only while the request and its headers are left unchanged.
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return &v;
  }
  return nullptr;
}

void AdminServer::clear() {
  call("POST", "/control/clear", "{}");
}

int AdminServer::closed_connections() {
  return static_cast<int>(call("GET", "/control/state", "").at("closed").as_int64());
}

std::vector<AdminServer::Request> AdminServer::requests() {
  std::vector<Request> out;
  // Kept in a named variable because the loop below walks references into it; they would dangle if
  // the reply were a temporary inside the loop header.
  const json::value reply = call("GET", "/control/requests", "");
  for (const json::value& r : reply.at("requests").as_array()) {
    Request req;
    req.method = json::value_to<std::string>(r.at("method"));
    req.target = json::value_to<std::string>(r.at("target"));
    req.body = json::value_to<std::string>(r.at("body"));
    req.conn = static_cast<int>(r.at("conn").as_int64());
    for (const json::value& h : r.at("headers").as_array()) {
      const json::array& pair = h.as_array();
      req.headers.emplace_back(json::value_to<std::string>(pair.at(0)),
                               json::value_to<std::string>(pair.at(1)));
    }
    out.push_back(std::move(req));
  }
  return out;
}

void AdminServer::script(std::string_view method, std::string_view path,
                         const json::array& replies) {
  json::object body{{"responses", replies}};
  // With an empty method both members are left out and the path is ignored, which makes the
  // replies apply to any request.
  if (!method.empty()) {
    body["method"] = method;
    body["path"] = path;
  }
  call("POST", "/control/script", json::serialize(body));
}

void AdminServer::set_oidc(const json::object& settings) {
  call("POST", "/control/oidc", json::serialize(settings));
}

}  // namespace tarnwick_test
