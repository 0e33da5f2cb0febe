// Sockets that a program started by this process never holds. Asio makes its sockets (open,
// connect on a closed socket, accept) without close-on-exec, and a browser or tool started
// meanwhile would keep them for its whole life: a connection the program drops stays open at
// its server, and a quit program's connections live on.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <boost/system/error_code.hpp>

namespace tarnwick_core::runtime {

// Marks a descriptor made elsewhere (Asio's connect and accept). -1 is passed over.
inline void set_close_on_exec(int fd) {
  if (fd < 0) return;
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0 && (flags & FD_CLOEXEC) == 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// As socket.open(protocol, ec), with the descriptor close-on-exec from its first moment.
template <class Socket>
void open_close_on_exec(Socket& socket, const typename Socket::protocol_type& protocol,
                        boost::system::error_code& ec) {
  const int fd = ::socket(protocol.family(), protocol.type() | SOCK_CLOEXEC, protocol.protocol());
  if (fd < 0) {
    ec.assign(errno, boost::system::system_category());
    return;
  }
  socket.assign(protocol, fd, ec);
  if (ec) ::close(fd);
}

}  // namespace tarnwick_core::runtime
