// What the helpers of the Python doubles share: starting a double as a child process (in a
// network namespace when one is named), reading its ready line, and calls of its HTTP control
// API.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

namespace tarnwick_test {

// /usr/bin/python3: Debian's, which has aiohttp.
inline constexpr const char* kDoublePython = "/usr/bin/python3";

// Runs argv (inside `netns` when one is named) with stdin and stdout as pipes; returns the
// pid. Throws when it cannot.
pid_t spawn_double(const std::vector<std::string>& args, int& stdin_fd, int& stdout_fd,
                   const std::string& netns = {});

// One line from `fd`, without its newline; empty at the end of the stream.
std::string read_line(int fd);

std::string url_escape(std::string_view text);

// How long a test waits by default for a frame or event the device must send. Only a broken
// run waits this long; a busy two-core machine running the sanitizer build has needed more
// than 10 s for a device's first frames.
inline constexpr double kDoubleWaitSeconds = 60;

// One HTTP/1.1 call of a double's control API at host:port (reached inside `netns` when one is
// named). Throws on a transport error; an error status comes back with its JSON.
struct ControlReply {
  int status = 0;
  boost::json::value body;
};
ControlReply control_request(const std::string& netns, const std::string& host, int port,
                             std::string_view method, std::string_view target,
                             const std::string& body);

}  // namespace tarnwick_test
