#include "tunnel_link/helper_service.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "config/log.hpp"
#include "runtime/clock.hpp"
#include "runtime/queue.hpp"
#include "runtime/task.hpp"
#include "tunnel/host_journal.hpp"
#include "tunnel/teardown.hpp"
#include "tunnel/watchdog.hpp"
#include "tunnel_link/status_report.hpp"

namespace tarnwick_core::tunnel_link {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {
constexpr std::chrono::milliseconds kAnswerRetry{50};

// Whether the program's end of `fd` closed (or this helper shut its own reading half to end):
// nobody waits for an answer any more.
bool program_gone(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLRDHUP | POLLERR)) != 0;
}
}  // namespace

std::string dropped_answers_line(std::uint64_t count) {
  return fmt::format(
      "[tarnwick] tunnel helper: {} answer{} dropped - the program did not take them in time",
      count, count == 1 ? " was" : "s were");
}

namespace {

// The state the reader, the request handlers and the writer share.
struct Session {
  Session(int socket_fd, AppState& app_state, ServiceEnv service_env)
      : fd(socket_fd), state(app_state), env(std::move(service_env)) {}

  int fd;
  AppState& state;
  ServiceEnv env;
  // This helper's journal; none when it keeps none.
  std::shared_ptr<tunnel::HostJournal> journal;

  // Why a crash would leave the host's changes behind now; none while the journal holds them.
  // A journal that could not be written is tried again first.
  std::optional<std::string> journal_warning() const {
    std::optional<std::string> trouble = env.journal_trouble;
    if (journal) {
      journal->retry();
      trouble = journal->trouble();
    }
    if (!trouble) return std::nullopt;
    return std::string(kJournalWarning) + *trouble;
  }
  std::atomic<int> in_flight{0};
  // Whole answers, each its records in order, waiting for the writer.
  runtime::BoundedQueue<std::vector<std::string>> waiting{kMaxWaitingAnswers};
  std::atomic<std::uint64_t> dropped{0};

  // Never waits: the reader must go on reading whatever the program does.
  void answer(std::uint64_t id, const Result<std::string>& result) {
    std::vector<std::string> records;
    if (!result) {
      HelperMessage m;
      m.kind = HelperMessage::Kind::kError;
      m.id = id;
      m.text = result.error();
      records.push_back(write_helper_message(m));
    } else {
      records = reply_records(id, *result);
    }
    if (!waiting.try_push(std::move(records))) dropped.fetch_add(1);
  }
};

// `cancel` is the start's: the signal that was current when the request was read.
asio::awaitable<Result<std::string>> handle(Session& session, Request request,
                                            std::shared_ptr<runtime::StopSignal> cancel) {
  switch (request.kind) {
    case RequestKind::kStart: {
      // What an earlier stop of this helper could not undo goes before the new run's changes.
      if (session.journal && !session.state.running_tunnel()) {
        runtime::BlockingRoles& pools = session.env.tunnel.pools
                                            ? *session.env.tunnel.pools
                                            : runtime::process_blocking_roles();
        const auto host = underlay::system_host_network(pools.host_network);
        tunnel::UndoBounds bounds;
        bounds.given_up = [fd = session.fd] { return program_gone(fd); };
        co_await tunnel::undo_left_by_earlier_runs(*session.journal, *host,
                                                   session.env.tunnel.resolver_dir,
                                                   session.env.tunnel.log, std::move(bounds));
      }
      tunnel::TunnelEnv env = session.env.tunnel;
      env.cancel = std::move(cancel);
      auto started = co_await tunnel::start_tunnel(session.state, std::move(request.config),
                                                   request.settings, std::move(env));
      if (!started) co_return std::move(started).take_error();
      co_return std::string("null");
    }
    case RequestKind::kStop: {
      // What the stop could not undo, for the page; null when it undid everything.
      const std::vector<std::string> left =
          co_await tunnel::stop_tunnel(session.state, session.env.tunnel);
      if (left.empty()) co_return std::string("null");
      co_return boost::json::serialize(
          boost::json::value(fmt::format("{}", fmt::join(left, "; "))));
    }
    case RequestKind::kStatus: {
      runtime::Clock& clock =
          session.env.tunnel.clock ? *session.env.tunnel.clock : runtime::system_clock();
      TunnelStatus status = co_await tunnel_status(session.state, clock.now());
      status.journal_warning = session.journal_warning();
      co_return write_tunnel_status(status);
    }
    case RequestKind::kHealth: {
      runtime::Clock& clock =
          session.env.tunnel.clock ? *session.env.tunnel.clock : runtime::system_clock();
      const std::shared_ptr<tunnel::RunningTunnel> running = session.state.running_tunnel();
      if (!running) co_return std::string("null");
      const bool healthy = co_await tunnel::assess_tunnel(*running, clock.now());
      co_return std::string(healthy ? "true" : "false");
    }
  }
  co_return fail("unknown request");
}

// A request past the deadline the program gave it is answered as given up on, never run:
// true when it was.
bool dropped_past_deadline(Session& session, const Request& request) {
  if (!request.deadline_ms || monotonic_ms() <= *request.deadline_ms) return false;
  log_line("[tarnwick] tunnel helper: dropped a {} request the program had given up on",
           request_name(request.kind));
  session.answer(request.id, fail("the program gave up on this request"));
  return true;
}

asio::awaitable<void> run_request(std::shared_ptr<Session> session, Request request,
                                  std::shared_ptr<runtime::StopSignal> cancel) {
  const std::uint64_t id = request.id;
  // Checked again here: a request may have waited for its turn on the executor.
  if (!dropped_past_deadline(*session, request)) {
    const Result<std::string> result =
        co_await handle(*session, std::move(request), std::move(cancel));
    session->answer(id, result);
  }
  session->in_flight.fetch_sub(1);
}

// Sends one record as soon as the socket has room, the events that waited first (they
// happened before it). False when the program is gone.
asio::awaitable<bool> send_when_room(Session& session, asio::posix::stream_descriptor& writable,
                                     asio::steady_timer& retry, const std::string& record) {
  for (;;) {
    (void)session.env.events->flush();
    const ssize_t n = ::send(session.fd, record.data(), record.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) co_return true;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) co_return false;
    // A datagram-style socket's room is not always signalled to an edge-triggered wait: it
    // is also tried again after a while.
    boost::system::error_code wait_ec, timer_ec;
    retry.expires_after(kAnswerRetry);
    (void)co_await (writable.async_wait(asio::posix::stream_descriptor::wait_write,
                                        asio::redirect_error(asio::use_awaitable, wait_ec)) ||
                    retry.async_wait(asio::redirect_error(asio::use_awaitable, timer_ec)));
    if (wait_ec && wait_ec != asio::error::operation_aborted) co_return false;
  }
}

// Sends the waiting answers as the socket takes them, and after them how many answers were
// dropped meanwhile: that line waits its turn like an answer, so it is never lost itself.
asio::awaitable<void> write_answers(std::shared_ptr<Session> session) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor writable(executor, ::fcntl(session->fd, F_DUPFD_CLOEXEC, 0));
  asio::steady_timer retry(executor);
  for (;;) {
    std::optional<std::vector<std::string>> records = co_await session->waiting.pop();
    if (!records) co_return;
    for (const std::string& record : *records) {
      if (!co_await send_when_room(*session, writable, retry, record)) co_return;
    }
    if (const std::uint64_t dropped = session->dropped.exchange(0); dropped > 0) {
      HelperMessage line;
      line.kind = HelperMessage::Kind::kLog;
      line.text = dropped_answers_line(dropped);
      if (!co_await send_when_room(*session, writable, retry, write_helper_message(line)))
        co_return;
    }
  }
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

// What ended helpers left on the host is undone first; then this helper's own journal. A
// program that is gone meanwhile stops the undo: the next helper goes on with it.
static asio::awaitable<std::shared_ptr<tunnel::HostJournal>> take_over_journals(int fd,
                                                                                ServiceEnv& env) {
  if (env.journal_dir.empty()) co_return nullptr;
  runtime::BlockingRoles& pools =
      env.tunnel.pools ? *env.tunnel.pools : runtime::process_blocking_roles();
  const auto host = underlay::system_host_network(pools.host_network);
  tunnel::UndoBounds bounds;
  bounds.given_up = [fd] { return program_gone(fd); };
  co_await tunnel::undo_ended_journals(env.journal_dir, *host, env.tunnel.resolver_dir,
                                       env.tunnel.log, std::move(bounds));
  // Said once when it cannot be written, and once when it is written again; the window reads
  // it in the status meanwhile. The tunnel runs either way.
  auto report = [log = env.tunnel.log,
                 folder = env.journal_dir](const std::optional<std::string>& trouble) {
    if (trouble) {
      log_line_to(log, fmt::format("[tarnwick] tunnel helper: {}{}", kJournalWarning, *trouble));
    } else {
      log_line_to(log, fmt::format("[tarnwick] tunnel helper: keeps its journal of host changes "
                                   "in {} again",
                                   folder.string()));
    }
  };
  auto journal = tunnel::HostJournal::keep(env.journal_dir, ::getpid(), std::move(report));
  env.tunnel.host_changes = journal;
  co_return journal;
}

asio::awaitable<void> serve(int fd, AppState& state, ServiceEnv env) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  if (!env.events) env.events = std::make_shared<EventSender>(fd);
  const std::shared_ptr<tunnel::HostJournal> journal = co_await take_over_journals(fd, env);
  auto session = std::make_shared<Session>(fd, state, std::move(env));
  session->journal = journal;
  runtime::Task retry = runtime::Task::spawn(executor, retry_events(session->env.events));
  runtime::Task writer = runtime::Task::spawn(executor, write_answers(session));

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
    if (dropped_past_deadline(*session, *request)) continue;
    if (session->in_flight.fetch_add(1) >= kMaxInFlight) {
      session->in_flight.fetch_sub(1);
      session->answer(request->id, fail("too many requests at once"));
      continue;
    }
    // Requests run side by side, in no set order: a stop cancels the starts read before it,
    // whichever of them runs first (a start in progress gives way at once).
    if (request->kind == RequestKind::kStop) state.cancel_starts();
    auto cancel = state.start_cancel_signal();
    asio::co_spawn(executor, run_request(session, std::move(*request), std::move(cancel)),
                   asio::detached);
  }

  // The program is gone: nobody wants the tunnel any longer.
  retry.abort();
  writer.abort();
  (void)co_await tunnel::stop_tunnel(state, session->env.tunnel);
  co_await writer.join();
  co_await retry.join();
  if (journal) journal->close();
}

}  // namespace tarnwick_core::tunnel_link
