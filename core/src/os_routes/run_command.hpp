// The host's tools as a task sees them: the calling task waits for the child while the
// runtime's threads go on with other work, because the blocking wait runs on the pool.
#pragma once

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "runtime/blocking_pool.hpp"
#include "util/result.hpp"

namespace tarnwick_core::os_routes {

// The Linux routing tool, by absolute path: a root process never looks it up.
inline constexpr const char* kIpProgram = "/usr/sbin/ip";

// Success, or the error of run_command_blocking (trimmed standard error, or the system's
// text when the program could not be started). Logs nothing.
boost::asio::awaitable<Result<void>> run_command(runtime::BlockingPool& pool, std::string program,
                                                 std::vector<std::string> args);

// The same, keeping the child's standard output on success.
boost::asio::awaitable<Result<std::string>> run_command_output(runtime::BlockingPool& pool,
                                                               std::string program,
                                                               std::vector<std::string> args);

}  // namespace tarnwick_core::os_routes
