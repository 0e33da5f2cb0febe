// The resolver beside the C library's getaddrinfo (getent ahosts) on the same files in the same
// network namespaces, over a table of generated cases: hosts files with several addresses per
// name of every kind, gai.conf tables, nsswitch.conf lines (odd ones too), host.conf, and name
// servers that answer, are silent, refuse or fail, in namespaces with IPv4 only, IPv6 only,
// both, and both with a deprecated IPv6 address. Each case's files are bind-mounted over /etc
// in private mount namespaces; the machine's own files are never touched.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace tarnwick_test {

// The addresses of getent ahosts's output, each once, in its order.
std::vector<boost::asio::ip::address> getent_addresses(const std::string& output);

// A UDP socket on `address`:53 that nobody reads (a silent name server), made in the calling
// thread's network namespace; -1 when it could not bind.
int silent_name_server(const char* address);

struct OrderOutcome {
  std::string description;  // the case's files and name, for a failure message
  bool ours_found = false;
  bool system_found = false;
  std::vector<boost::asio::ip::address> ours, system;
  std::string our_error;

  bool same() const { return ours_found == system_found && (!ours_found || ours == system); }
};

class SystemOrderLab {
 public:
  SystemOrderLab();
  ~SystemOrderLab();
  SystemOrderLab(const SystemOrderLab&) = delete;
  SystemOrderLab& operator=(const SystemOrderLab&) = delete;

  // Empty when every namespace and server is up.
  const std::string& failure() const { return failure_; }

  // `count` generated cases (the same ones each run), each asked of both.
  std::vector<OrderOutcome> run(std::size_t count);

  struct Site;

 private:
  std::string failure_;
  std::vector<std::unique_ptr<Site>> sites_;
};

}  // namespace tarnwick_test
