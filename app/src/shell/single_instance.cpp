#include "shell/single_instance.hpp"

#include <fcntl.h>
#include <glib-unix.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "config/log.hpp"

namespace tarnwick_shell {
namespace {

constexpr std::string_view kShowRequest = "show\n";
constexpr std::string_view kShownReply = "ok\n";

std::string error_text(int err) {
  return std::generic_category().message(err);
}

tarnwick_core::Result<sockaddr_un> socket_address(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.size() >= sizeof address.sun_path) {
    return tarnwick_core::fail("socket path too long: {}", text);
  }
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

// Asks the first instance to show its window. It may still be starting (lock taken, socket
// not yet bound), so connecting is retried for a few seconds.
tarnwick_core::Result<void> hand_over(const std::filesystem::path& socket_path) {
  tarnwick_core::Result<sockaddr_un> address = socket_address(socket_path);
  if (!address) return std::move(address).take_error();
  int last_error = 0;
  for (int attempt = 0; attempt < 50; ++attempt) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return tarnwick_core::fail("socket: {}", error_text(errno));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0) {
      const bool sent = ::write(fd, kShowRequest.data(), kShowRequest.size()) ==
                        static_cast<ssize_t>(kShowRequest.size());
      // Wait briefly for the acknowledgement, so that the window is asked before we end.
      pollfd p{fd, POLLIN, 0};
      char reply[8];
      if (sent && ::poll(&p, 1, 2000) == 1) (void)::read(fd, reply, sizeof reply);
      ::close(fd);
      if (!sent) return tarnwick_core::Error{"the running instance did not take the request"};
      return {};
    }
    last_error = errno;
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return tarnwick_core::fail("cannot reach the running instance at {}: {}", socket_path.string(),
                             error_text(last_error));
}

}  // namespace

tarnwick_core::Result<SingleInstance::Role> SingleInstance::acquire(
    SingleInstance& guard, const std::filesystem::path& folder) {
  const std::filesystem::path lock_path = folder / "instance.lock";
  guard.socket_path_ = folder / "instance.sock";
  guard.lock_fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (guard.lock_fd_ < 0) {
    return tarnwick_core::fail("cannot open {}: {}", lock_path.string(), error_text(errno));
  }
  if (::flock(guard.lock_fd_, LOCK_EX | LOCK_NB) == 0) return Role::kFirst;
  if (errno != EWOULDBLOCK) {
    return tarnwick_core::fail("cannot lock {}: {}", lock_path.string(), error_text(errno));
  }
  tarnwick_core::Result<void> handed = hand_over(guard.socket_path_);
  if (!handed) return std::move(handed).take_error();
  return Role::kHandedOver;
}

tarnwick_core::Result<void> SingleInstance::listen(std::function<void()> on_second_instance) {
  on_second_instance_ = std::move(on_second_instance);
  tarnwick_core::Result<sockaddr_un> address = socket_address(socket_path_);
  if (!address) return std::move(address).take_error();
  // We hold the lock, so a socket file left here belongs to an instance that has ended.
  ::unlink(socket_path_.c_str());
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listen_fd_ < 0) return tarnwick_core::fail("socket: {}", error_text(errno));
  if (::bind(listen_fd_, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 ||
      ::listen(listen_fd_, 4) != 0) {
    return tarnwick_core::fail("cannot listen on {}: {}", socket_path_.string(), error_text(errno));
  }
  watch_ =
      g_unix_fd_add(listen_fd_, G_IO_IN, reinterpret_cast<GUnixFDSourceFunc>(on_connection), this);
  return {};
}

int SingleInstance::on_connection(int fd, unsigned /*condition*/, void* self_ptr) {
  auto* self = static_cast<SingleInstance*>(self_ptr);
  const int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (client < 0) return G_SOURCE_CONTINUE;
  // Only this user's processes reach the private folder; check the peer all the same.
  ucred peer{};
  socklen_t length = sizeof peer;
  const bool same_user = ::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 &&
                         (peer.uid == ::getuid() || peer.uid == 0);
  pollfd p{client, POLLIN, 0};
  char request[16] = {};
  ssize_t n = 0;
  if (same_user && ::poll(&p, 1, 1000) == 1) n = ::read(client, request, sizeof request - 1);
  if (n > 0 && std::string_view(request, static_cast<std::size_t>(n)) == kShowRequest) {
    if (self->on_second_instance_) self->on_second_instance_();
    (void)::write(client, kShownReply.data(), kShownReply.size());
  }
  ::close(client);
  return G_SOURCE_CONTINUE;
}

SingleInstance::~SingleInstance() {
  if (watch_ != 0) g_source_remove(watch_);
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    ::unlink(socket_path_.c_str());
  }
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

}  // namespace tarnwick_shell
