// The name servers of this machine's /etc/resolv.conf made silent inside a namespace: each
// becomes an address of the namespace whose port 53 takes queries and never answers, so a
// lookup made there waits out the resolver's whole time-out.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "support/netns_lab.hpp"
#include "support/ns_io.hpp"

namespace tarnwick_test {

class SilentNameServers {
 public:
  SilentNameServers() = default;
  SilentNameServers(const SilentNameServers&) = delete;
  SilentNameServers& operator=(const SilentNameServers&) = delete;
  ~SilentNameServers() {
    for (int fd : sockets_) ::close(fd);
  }

  // `io` runs inside `ns`. False when not one server could be made silent.
  bool open(NetnsLab& lab, const std::string& ns, NsIo& io) {
    std::ifstream file("/etc/resolv.conf");
    std::string word, server;
    while (file >> word) {
      if (word != "nameserver" || !(file >> server)) continue;
      in_addr address{};
      if (::inet_pton(AF_INET, server.c_str(), &address) != 1) continue;
      if (server.rfind("127.", 0) != 0 && lab.exec(ns, "ip addr add " + server + "/32 dev lo") != 0)
        return false;
      const int fd = io.run(bind_silent(address));
      if (fd < 0) return false;
      sockets_.push_back(fd);
    }
    return !sockets_.empty();
  }

 private:
  static boost::asio::awaitable<int> bind_silent(in_addr at) {
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(53);
    sin.sin_addr = at;
    if (::bind(s, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) {
      ::close(s);
      co_return -1;
    }
    co_return s;
  }

  std::vector<int> sockets_;
};

}  // namespace tarnwick_test
