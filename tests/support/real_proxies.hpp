// Proxies as a company network has them, from Debian, run inside a network namespace of the
// test's own: tinyproxy, an HTTP proxy that tunnels with CONNECT, and dante, a SOCKS5 proxy.
// Each listens on 127.0.0.1 there and stops when its object goes.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/netns_lab.hpp"

namespace tarnwick_test {

class RealProxy {
 public:
  // tinyproxy on `port`, tunnelling only to the ports in `connect_ports` (any other CONNECT
  // gets 403); its log and configuration go to `dir`.
  static std::unique_ptr<RealProxy> tinyproxy(const std::string& ns,
                                              const std::filesystem::path& dir, int port,
                                              const std::vector<int>& connect_ports);
  // dante on `port`, without authentication, refusing every connection to 127.0.0.1 on
  // `blocked_port` by its rules.
  static std::unique_ptr<RealProxy> dante(const std::string& ns, const std::filesystem::path& dir,
                                          int port, int blocked_port);

  // Empty when it runs and accepts connections, otherwise what went wrong.
  const std::string& failure() const { return failure_; }
  int port() const { return port_; }
  // What it logged so far.
  std::string log() const;

 private:
  RealProxy(const std::string& ns, const std::filesystem::path& log, int port,
            std::vector<std::string> argv, const std::string& ready_text);

  std::filesystem::path log_;
  int port_ = 0;
  std::unique_ptr<Child> child_;
  std::string failure_;
};

}  // namespace tarnwick_test
