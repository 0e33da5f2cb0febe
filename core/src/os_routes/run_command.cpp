#include "os_routes/run_command.hpp"

#include <utility>

#include "os_routes/command.hpp"

namespace tarnwick_core::os_routes {

// The work owns its arguments, since an aborted caller's frame may be gone before the child
// ends. Each lambda is a named local moved into run(): GCC 12 mishandles a capturing lambda
// temporary passed straight into a coroutine call inside co_await.

boost::asio::awaitable<Result<void>> run_command(runtime::BlockingPool& pool, std::string program,
                                                 std::vector<std::string> args) {
  auto work = [program = std::move(program), args = std::move(args)] {
    return run_command_status_blocking(program, args);
  };
  Result<void> result = co_await pool.run(std::move(work));
  co_return result;
}

boost::asio::awaitable<Result<std::string>> run_command_output(runtime::BlockingPool& pool,
                                                               std::string program,
                                                               std::vector<std::string> args) {
  auto work = [program = std::move(program), args = std::move(args)] {
    return run_command_blocking(program, args);
  };
  Result<std::string> result = co_await pool.run(std::move(work));
  co_return result;
}

boost::asio::awaitable<Result<std::string>> run_command_with_input(runtime::BlockingPool& pool,
                                                                   std::string program,
                                                                   std::vector<std::string> args,
                                                                   std::string input) {
  auto work = [program = std::move(program), args = std::move(args), input = std::move(input)] {
    return run_command_blocking(program, args, std::string_view(input));
  };
  Result<std::string> result = co_await pool.run(std::move(work));
  co_return result;
}

}  // namespace tarnwick_core::os_routes
