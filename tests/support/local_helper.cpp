#include "support/local_helper.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

namespace tarnwick_test {

namespace asio = boost::asio;
namespace link = tarnwick_core::tunnel_link;
namespace runtime = tarnwick_core::runtime;

link::ServiceEnv LocalHelper::quiet_env() {
  link::ServiceEnv env;
  env.tunnel.link_dns = false;
  return env;
}

LocalHelper::LocalHelper(link::ServiceEnv env)
    : own_thread_(std::in_place), executor_(own_thread_->executor()), env_(std::move(env)) {
  link_ = std::make_unique<link::HelperLink>(
      executor_, [this]() -> tarnwick_core::Result<link::HelperChild> {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
          return tarnwick_core::fail("socketpair: {}", std::system_category().message(errno));
        ++connects_;
        // One service at a time: a new one starts after the last has ended. It waits for that on
        // the executor, not here: the link asks for a connection under its own lock, which the
        // ending service's reader may need before it can end.
        auto previous = std::exchange(last_ended_, std::make_shared<runtime::StopSignal>());
        const int fd = pair[1];
        served_ = asio::co_spawn(
            executor_,
            [](int socket, tarnwick_core::AppState& app, link::ServiceEnv service_env,
               std::shared_ptr<runtime::StopSignal> before,
               std::shared_ptr<runtime::StopSignal> ended) -> asio::awaitable<void> {
              if (before) co_await before->wait();
              co_await link::serve(socket, app, std::move(service_env));
              ::close(socket);
              ended->set();
            }(fd, state_, env_, std::move(previous), last_ended_),
            asio::use_future);
        return link::HelperChild{pair[0]};
      });
}

LocalHelper::LocalHelper(asio::any_io_executor executor, link::ServiceEnv env)
    : LocalHelper(std::move(env)) {
  executor_ = std::move(executor);
}

LocalHelper::~LocalHelper() {
  link_->close();
  if (served_) served_->wait();
  link_.reset();
}

}  // namespace tarnwick_test
