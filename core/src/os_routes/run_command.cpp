/*
 * Wraps the blocking command functions as awaitables by handing each call to the blocking pool.
 */
#include "os_routes/run_command.hpp"

#include <utility>

#include "os_routes/command.hpp"

namespace tarnwick_core::os_routes {

boost::asio::awaitable<Result<void>> run_command(runtime::BlockingPool& pool, std::string program,
                                                 std::vector<std::string> args) {
  // The strings move into the closure, so the worker owns what it reads.
  auto work = [program = std::move(program), args = std::move(args)] {
    return run_command_status_blocking(program, args);
  };
  co_return co_await pool.run(std::move(work));
}

boost::asio::awaitable<Result<std::string>> run_command_output(runtime::BlockingPool& pool,
                                                               std::string program,
                                                               std::vector<std::string> args) {
  // Same pattern, but the blocking call returns the child's standard output instead of a bare
  // success.
  auto work = [program = std::move(program), args = std::move(args)] {
    return run_command_blocking(program, args);
  };
  co_return co_await pool.run(std::move(work));
}

}  // namespace tarnwick_core::os_routes
