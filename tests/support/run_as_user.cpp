/*
 * Forks a child that gives up root, calls the function and sends its string back through a pipe.
 * The parent reads to the end before it reaps the child, because an answer larger than the pipe's
 * buffer would otherwise leave both waiting for each other. A caller cannot tell a failure from a
 * function that returned an empty string.
 */
#include "support/run_as_user.hpp"

#include <grp.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace tarnwick_test {

namespace {

// Keeps only the network capabilities, permitted and effective, after the drop to a user.
bool keep_network_capabilities() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  const std::uint32_t network =
      (1u << CAP_NET_ADMIN) | (1u << CAP_NET_BIND_SERVICE) | (1u << CAP_NET_RAW);
  // All three capability numbers are below 32, so the first element holds them, and the zeroed
  // second one drops the rest.
  data[0].permitted = network;
  data[0].effective = network;
  return ::syscall(SYS_capset, &header, data) == 0;
}

}  // namespace

std::string run_as_user(std::uint32_t uid, const std::function<std::string()>& fn,
                        bool network_capabilities) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return {};
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    return {};
  }
  if (child == 0) {
    ::close(pipe_fds[0]);
    // This must precede the change of uid, which would otherwise clear the permitted set. The
    // effective set is cleared even so, and keep_network_capabilities raises it again.
    if (network_capabilities && ::prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0) ::_exit(1);
    // Groups go first, since the process may no longer change them once it has given up uid 0.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 ||
        ::setresuid(uid, uid, uid) != 0) {
      ::_exit(1);
    }
    if (network_capabilities && !keep_network_capabilities()) ::_exit(1);
    const std::string out = fn();
    const bool written =
        ::write(pipe_fds[1], out.data(), out.size()) == static_cast<ssize_t>(out.size());
    ::_exit(written ? 0 : 1);
  }
  ::close(pipe_fds[1]);
  std::string text;
  char buffer[512];
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  ::waitpid(child, nullptr, 0);
  return text;
}

}  // namespace tarnwick_test
