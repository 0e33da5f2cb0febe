#include "support/silent_listener.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace tarnwick_test {

namespace {

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

}  // namespace

int loopback_listener(int backlog, std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = loopback(0);
  socklen_t length = sizeof address;
  // Port 0 lets the kernel choose, and getsockname then overwrites `address` with the real port.
  // On failure the result is -1 and `port` keeps its old value.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  port = ntohs(address.sin_port);
  return fd;
}

SilentListener::SilentListener(Mode mode) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket failed");
  sockaddr_in address = loopback(0);
  socklen_t length = sizeof address;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listen_fd_, mode == Mode::full ? 0 : 16) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(listen_fd_);
    // The destructor does not run when a constructor throws, so the descriptor had to be closed by
    // hand first.
    throw std::runtime_error("could not listen on loopback");
  }
  port_ = ntohs(address.sin_port);
  if (mode != Mode::full) return;
  // A backlog of 0 holds one connection; with it taken, the kernel drops further SYNs.
  for (int i = 0; i < 2; ++i) {
    // Non-blocking, so that connect returns at once even when the queue is full and the handshake
    // cannot finish. Its result is ignored for that reason, and the descriptors stay open until
    // the destructor.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) continue;
    const sockaddr_in target = loopback(port_);
    (void)::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target);
    fillers_.push_back(fd);
  }
  ::usleep(50'000);  // let the fillers' handshakes land in the queue
}

SilentListener::~SilentListener() {
  for (const int fd : fillers_) ::close(fd);
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

}  // namespace tarnwick_test
