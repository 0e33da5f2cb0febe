// The admin API double (tests/doubles/admin_server.py) as a child process of a test, with
// its control API: recorded requests, fault scripts and the connection count.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

namespace tarnwick_test {

class AdminServer {
 public:
  AdminServer();
  ~AdminServer();
  AdminServer(const AdminServer&) = delete;
  AdminServer& operator=(const AdminServer&) = delete;

  // "http://127.0.0.1:PORT".
  const std::string& server_url() const { return server_url_; }
  int port() const { return port_; }

  struct Request {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    int conn = 0;
    // The first header of that name (ASCII case ignored), or none.
    const std::string* header(std::string_view name) const;
  };

  // Forgets recorded requests and scripts.
  void clear();
  // Every request recorded since the last clear, in order.
  std::vector<Request> requests();
  // How many connections a scripted "close": "after" has closed so far.
  int closed_connections();
  // Scripted replies for the next requests with this method and path (any request when both
  // are empty), each a JSON object as the double's documentation gives it.
  void script(std::string_view method, std::string_view path, const boost::json::array& replies);
  void script_any(const boost::json::array& replies) { script({}, {}, replies); }
  // How the sign-in start and "/oidc/info" answer.
  void set_oidc(const boost::json::object& settings);

 private:
  boost::json::value call(std::string_view method, std::string_view target,
                          const std::string& body);

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int port_ = 0;
  int control_port_ = 0;
  std::string server_url_;
};

}  // namespace tarnwick_test
