// A port for a test's listener that nobody else will take meanwhile.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <random>

namespace tarnwick_test {

namespace free_port_detail {

inline bool bindable(int type, in_addr_t host, std::uint16_t port) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(host);
  address.sin_port = htons(port);
  const bool ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

}  // namespace free_port_detail

// A port free on loopback for TCP and on every address for UDP, taken below the kernel's range
// of source ports for outgoing connections. A port inside that range can become the source port
// of any connection made meanwhile, by another test or by a probe of this very port (which then
// connects to itself); when that connection closes, its TIME_WAIT keeps a listener off the port
// for a minute, and a test waiting for the listener fails on a busy machine.
inline std::uint16_t free_port() {
  int outgoing_low = 32768;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> outgoing_low;
  const int first = outgoing_low > 17408 ? outgoing_low - 16384 : 1024;
  const int count = outgoing_low - first;
  if (count > 0) {
    std::random_device seed;
    const int start = static_cast<int>(seed() % static_cast<unsigned>(count));
    for (int i = 0; i < count; ++i) {
      const auto port = static_cast<std::uint16_t>(first + (start + i) % count);
      if (free_port_detail::bindable(SOCK_STREAM, INADDR_LOOPBACK, port) &&
          free_port_detail::bindable(SOCK_DGRAM, INADDR_ANY, port)) {
        return port;
      }
    }
  }
  return 0;
}

}  // namespace tarnwick_test
