/*
 * Reads and raises the process's descriptor limit through getrlimit and setrlimit; a process may
 * lift its soft limit as far as the hard one without privilege.
 */
#include "platform/open_files.hpp"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>

namespace tarnwick_core::platform {

Result<std::size_t> raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return Error{std::strerror(errno)};
  if (limit.rlim_cur != limit.rlim_max) {
    const rlim_t before = limit.rlim_cur;
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
      const int error = errno;
      limit.rlim_cur = before;
      return Error{std::strerror(error)};
    }
  }
  return static_cast<std::size_t>(limit.rlim_cur);
}

std::size_t open_file_limit() {
  rlimit limit{};
  // A failed query yields 1024 instead of an error, so callers get a number either way.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  return static_cast<std::size_t>(limit.rlim_cur);
}

}  // namespace tarnwick_core::platform
