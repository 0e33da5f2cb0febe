/*
 * Sets a socket's kernel buffer sizes through one helper, which tries the privileged option first
 * and falls back to the ordinary one, ignoring that one's result, when the first is refused.
 */
#include "platform/socket_buffers.hpp"

#include <sys/socket.h>

namespace tarnwick_core::platform {
namespace {

void enlarge_buffer(int fd, int force_option, int plain_option, int bytes) {
  if (::setsockopt(fd, SOL_SOCKET, force_option, &bytes, sizeof bytes) != 0)
    (void)::setsockopt(fd, SOL_SOCKET, plain_option, &bytes, sizeof bytes);
}

}  // namespace

void enlarge_receive_buffer(int fd, int bytes) {
  enlarge_buffer(fd, SO_RCVBUFFORCE, SO_RCVBUF, bytes);
}

void enlarge_send_buffer(int fd, int bytes) {
  enlarge_buffer(fd, SO_SNDBUFFORCE, SO_SNDBUF, bytes);
}

}  // namespace tarnwick_core::platform
