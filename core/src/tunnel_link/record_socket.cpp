/*
 * Moves one whole record per call with non-blocking socket calls: sending may wait in poll up to a
 * fixed end time, receiving reports at once what it found.
 */
#include "tunnel_link/record_socket.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace tarnwick_core::tunnel_link {

bool send_record(int fd, std::string_view record, std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    const ssize_t n = ::send(fd, record.data(), record.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return true;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    // Taken anew from the fixed `until`, so repeated wake-ups can't stretch the wait; the cast
    // cuts 0.9 ms to 0, which counts as expired.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return false;
  }
}

Received receive_record(int fd, std::span<char> buffer) {
  iovec io{buffer.data(), buffer.size()};
  msghdr msg{};
  msg.msg_iov = &io;
  msg.msg_iovlen = 1;
  const ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return {};
    return {Received::Kind::kClosed, 0};
  }
  // Without a hang-up or error, control falls through to a record of size 0.
  if (n == 0) {
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, 0) < 0 || (p.revents & (POLLHUP | POLLRDHUP | POLLERR)) != 0)
      return {Received::Kind::kClosed, 0};
  }
  // `n` alone would pass the cut record off as whole.
  if ((msg.msg_flags & MSG_TRUNC) != 0) return {Received::Kind::kTooLong, 0};
  return {Received::Kind::kRecord, static_cast<std::size_t>(n)};
}

}  // namespace tarnwick_core::tunnel_link
