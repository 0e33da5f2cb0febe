#include "tunnel_link/helper_service.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "config/log.hpp"
#include "runtime/clock.hpp"
#include "tunnel/host_journal.hpp"
#include "tunnel/teardown.hpp"
#include "tunnel/watchdog.hpp"
#include "tunnel_link/status_report.hpp"

namespace tarnwick_core::tunnel_link {

namespace asio = boost::asio;

namespace {

// The state the reader and its request handlers share.
struct Session {
  Session(int socket_fd, AppState& app_state, ServiceEnv service_env)
      : fd(socket_fd), state(app_state), env(std::move(service_env)) {}

  int fd;
  AppState& state;
  ServiceEnv env;
  std::atomic<int> in_flight{0};
  // The answers' records in order, one answer at a time.
  std::mutex send_mutex;
  // The settings of the last start, for the watchdog's restarts.
  std::mutex settings_mutex;
  AppSettings last_settings;

  void answer(std::uint64_t id, const Result<std::string>& result) {
    std::lock_guard lock(send_mutex);
    // Events that waited go first: they happened before the answer.
    (void)env.events->flush();
    if (!result) {
      HelperMessage m;
      m.kind = HelperMessage::Kind::kError;
      m.id = id;
      m.text = result.error();
      (void)send_record(fd, write_helper_message(m), kSendDeadline);
      return;
    }
    for (const std::string& record : reply_records(id, *result)) {
      if (!send_record(fd, record, kSendDeadline)) return;
    }
  }
};

asio::awaitable<Result<std::string>> handle(Session& session, Request request) {
  switch (request.kind) {
    case RequestKind::kStart: {
      {
        std::lock_guard lock(session.settings_mutex);
        session.last_settings = request.settings;
      }
      auto started = co_await tunnel::start_tunnel(session.state, std::move(request.config),
                                                   request.settings, session.env.tunnel);
      if (!started) co_return std::move(started).take_error();
      co_return std::string("null");
    }
    case RequestKind::kStop: {
      co_await tunnel::stop_tunnel(session.state, session.env.tunnel);
      co_return std::string("null");
    }
    case RequestKind::kStatus: {
      runtime::Clock& clock =
          session.env.tunnel.clock ? *session.env.tunnel.clock : runtime::system_clock();
      const TunnelStatus status = co_await tunnel_status(session.state, clock.now());
      co_return write_tunnel_status(status);
    }
  }
  co_return fail("unknown request");
}

asio::awaitable<void> run_request(std::shared_ptr<Session> session, Request request) {
  const std::uint64_t id = request.id;
  Result<std::string> result = co_await handle(*session, std::move(request));
  session->answer(id, result);
  session->in_flight.fetch_sub(1);
}

}  // namespace

// Tries the events that did not fit again until the service ends: without it a state
// event held while nothing else happened would wait for the next event or answer.
asio::awaitable<void> retry_events(std::shared_ptr<EventSender> events) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(kEventRetry);
    co_await timer.async_wait(asio::use_awaitable);
    (void)events->flush();
  }
}

// What ended helpers left on the host is undone first; then this helper's own journal.
static asio::awaitable<std::shared_ptr<tunnel::HostJournal>> take_over_journals(ServiceEnv& env) {
  if (env.journal_dir.empty()) co_return nullptr;
  runtime::BlockingRoles& pools =
      env.tunnel.pools ? *env.tunnel.pools : runtime::process_blocking_roles();
  const auto host = underlay::system_host_network(pools.host_network);
  co_await tunnel::undo_ended_journals(env.journal_dir, *host, env.tunnel.resolver_dir,
                                       env.tunnel.log);
  auto journal = tunnel::HostJournal::open(env.journal_dir, ::getpid());
  if (!journal) {
    log_line_to(env.tunnel.log,
                fmt::format("[tarnwick] tunnel helper: keeps no journal of host changes: {}",
                            journal.error()));
    co_return nullptr;
  }
  env.tunnel.host_changes = *journal;
  co_return *journal;
}

asio::awaitable<void> serve(int fd, AppState& state, ServiceEnv env) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  if (!env.events) env.events = std::make_shared<EventSender>(fd);
  const std::shared_ptr<tunnel::HostJournal> journal = co_await take_over_journals(env);
  auto session = std::make_shared<Session>(fd, state, std::move(env));
  runtime::Task retry = runtime::Task::spawn(executor, retry_events(session->env.events));

  runtime::Task watchdog;
  if (session->env.watchdog) {
    tunnel::WatchdogEnv wd;
    wd.tunnel_env = session->env.tunnel;
    wd.load_settings = [session] {
      std::lock_guard lock(session->settings_mutex);
      return session->last_settings;
    };
    wd.restart_hook = [events = session->env.events](const tunnel::RestartOutcome& outcome) {
      if (outcome.kind != tunnel::RestartOutcome::Kind::Restarted) return;
      HelperMessage m;
      m.kind = HelperMessage::Kind::kRecovered;
      events->send(m);
    };
    watchdog = tunnel::start_watchdog(executor, state, std::move(wd));
  }

  // A descriptor of our own for the waits, so that closing it leaves `fd` to the caller.
  const int wait_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  asio::posix::stream_descriptor readable(executor, wait_fd);
  std::vector<char> buffer(kMaxRecord);
  for (;;) {
    boost::system::error_code ec;
    co_await readable.async_wait(asio::posix::stream_descriptor::wait_read,
                                 asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    const Received got = receive_record(fd, buffer);
    if (got.kind == Received::Kind::kClosed) break;
    if (got.kind == Received::Kind::kNone) continue;
    Result<Request> request = got.kind == Received::Kind::kTooLong
                                  ? fail("request too long (over {} bytes)", kMaxRecord)
                                  : read_request({buffer.data(), got.size});
    if (!request) {
      log_line("[tarnwick] tunnel helper refused a request: {}", request.error());
      session->answer(0, std::move(request).take_error());
      continue;
    }
    if (session->in_flight.fetch_add(1) >= kMaxInFlight) {
      session->in_flight.fetch_sub(1);
      session->answer(request->id, fail("too many requests at once"));
      continue;
    }
    asio::co_spawn(executor, run_request(session, std::move(*request)), asio::detached);
  }

  // The program is gone: nobody wants the tunnel any longer.
  retry.abort();
  watchdog.abort();
  co_await tunnel::stop_tunnel(state, session->env.tunnel);
  co_await watchdog.join();
  co_await retry.join();
  if (journal) journal->close();
}

}  // namespace tarnwick_core::tunnel_link
