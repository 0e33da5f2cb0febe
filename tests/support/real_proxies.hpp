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
  // gets 403); its log and configuration go to `dir`. `more` is added to its configuration
  // ("BasicAuth USER PASSWORD", "Filter FILE").
  static std::unique_ptr<RealProxy> tinyproxy(const std::string& ns,
                                              const std::filesystem::path& dir, int port,
                                              const std::vector<int>& connect_ports,
                                              const std::string& more = {});
  // socat on `port` as an HTTPS proxy: TLS with `cert` and `key`, in front of the HTTP proxy
  // on `proxy_port`.
  static std::unique_ptr<RealProxy> tls_front(const std::string& ns,
                                              const std::filesystem::path& dir, int port,
                                              int proxy_port, const std::string& cert,
                                              const std::string& key);
  // socat on `port` as a proxy that reads the first line of each request and closes.
  static std::unique_ptr<RealProxy> closing(const std::string& ns, const std::filesystem::path& dir,
                                            int port);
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
  // socat listening on 127.0.0.1:`port` by `kind` ("TCP-LISTEN") with `options` (",cert=..."),
  // passing each connection to `to`.
  static std::unique_ptr<RealProxy> socat(const std::string& ns, const std::filesystem::path& dir,
                                          int port, const std::string& kind,
                                          const std::string& options, const std::string& to);

  std::filesystem::path log_;
  int port_ = 0;
  std::unique_ptr<Child> child_;
  std::string failure_;
};

}  // namespace tarnwick_test
