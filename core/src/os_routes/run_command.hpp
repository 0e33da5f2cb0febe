// The command runner for tasks: the child runs on the blocking pool, so the calling task waits
// for it while the runtime's threads go on. Outcomes and texts are those of
// run_command_blocking (os_routes/command.hpp). None of these log, but for the one line of a
// command ended at its time limit; callers log failures in their own words and go on.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "runtime/blocking_pool.hpp"
#include "util/result.hpp"

namespace tarnwick_core::os_routes {

// The Linux routing tool, by absolute path: a root process never looks it up.
inline constexpr const char* kIpProgram = "/usr/sbin/ip";

// Success or the error text.
boost::asio::awaitable<Result<void>> run_command(runtime::BlockingPool& pool, std::string program,
                                                 std::vector<std::string> args);

// The standard output on success, for the callers that read it (`ip -j route show default`).
boost::asio::awaitable<Result<std::string>> run_command_output(runtime::BlockingPool& pool,
                                                               std::string program,
                                                               std::vector<std::string> args);

// With `input` as standard input (`nft -f -`); the standard output on success.
boost::asio::awaitable<Result<std::string>> run_command_with_input(runtime::BlockingPool& pool,
                                                                   std::string program,
                                                                   std::vector<std::string> args,
                                                                   std::string input);

}  // namespace tarnwick_core::os_routes
