#include "tunnel_link/helper_link.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include "config/log.hpp"
#include "config_agent/control_status.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/stop_signal.hpp"
#include "runtime/task.hpp"
#include "tunnel/start.hpp"
#include "tunnel_link/oom_kills.hpp"
#include "tunnel_link/orphan_helpers.hpp"
#include "tunnel_link/record_socket.hpp"
#include "tunnel_link/status_report.hpp"

namespace tarnwick_core::tunnel_link {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// What a request of a helper the program closed fails with: no tunnel runs in it any more.
constexpr std::string_view kHelperClosed = "the tunnel helper was closed";

// The helper's standard error kept for the line that reports its end: the last few lines.
constexpr std::size_t kStderrTailBytes = 1024;
constexpr std::size_t kStderrTailLines = 4;

struct Pending {
  runtime::StopSignal done;
  std::string value;                          // the pieces so far
  std::optional<Result<std::string>> result;  // set before `done`
  bool answered = false;                      // the result is the helper's answer, not its end
  // A start that a stop cancelled: nobody waits for its answer, which is dropped when it
  // comes (the helper's own stop cancels the start there too).
  bool abandoned = false;
};

struct Connection {
  explicit Connection(HelperChild c)
      : fd(c.fd),
        pid(c.pid),
        stderr_fd(c.stderr_fd),
        started_at(std::chrono::steady_clock::now()),
        oom(c.pid > 0 ? read_oom_count(c.pid) : std::nullopt) {}
  ~Connection() {
    ::close(fd);
    if (stderr_fd >= 0) ::close(stderr_fd);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  int fd;
  pid_t pid;
  int stderr_fd;
  std::chrono::steady_clock::time_point started_at;
  // The out-of-memory kills of its memory cgroup when it was started, or before the last
  // request it answered; none when unreadable.
  std::optional<OomCount> oom;
  bool ended = false;       // its requests have failed
  bool closing = false;     // the program closed it: its end is no news
  bool unanswered = false;  // the program ended it for a missed deadline
  std::string missed;       // what it did not answer
  bool answered = false;    // it answered at least one request
  bool clean_up = false;    // started only to undo what a dead one left
  std::string stderr_text;  // the tail of its standard error
  std::map<std::uint64_t, std::shared_ptr<Pending>> pending;
  runtime::Task reader;
  runtime::Task watcher;
};

void finish(Pending& pending, Result<std::string> result) {
  pending.result.emplace(std::move(result));
  pending.done.set();
}

std::string user_name(uid_t uid) {
  const passwd* pw = ::getpwuid(uid);
  return pw != nullptr && pw->pw_name != nullptr ? pw->pw_name : "USER";
}

// Whether the group file lists `uid`'s user in `group_name` while this process does not hold that
// group: the user was added after the login this process comes from, and only a new login (or
// a process started with the group, as sg does) holds it.
bool listed_but_not_held(uid_t uid, std::string_view group_name) {
  const struct group* entry = ::getgrnam(std::string(group_name).c_str());
  if (entry == nullptr) return false;
  const gid_t gid = entry->gr_gid;
  bool listed = false;
  if (const passwd* pw = ::getpwuid(uid); pw != nullptr) {
    listed = pw->pw_gid == gid;
    for (char** member = entry->gr_mem; !listed && member != nullptr && *member != nullptr;
         ++member) {
      listed = pw->pw_name != nullptr && std::string_view(*member) == pw->pw_name;
    }
  }
  if (!listed || ::getegid() == gid) return false;
  const int count = ::getgroups(0, nullptr);
  if (count < 0) return false;
  std::vector<gid_t> held(static_cast<std::size_t>(count));
  if (::getgroups(count, held.data()) != count) return false;
  return std::find(held.begin(), held.end(), gid) == held.end();
}

// The last lines of `text`, outside text made fit for one log line.
std::string tail_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    if (!line.empty()) lines.push_back(line);
    start = end + 1;
  }
  if (lines.size() > kStderrTailLines) lines.erase(lines.begin(), lines.end() - kStderrTailLines);
  std::string out;
  for (std::string_view line : lines) {
    if (!out.empty()) out += "; ";
    out += outside_text(line);
  }
  return out;
}

}  // namespace

struct HelperLink::Impl : std::enable_shared_from_this<HelperLink::Impl> {
  asio::any_io_executor executor;
  HelperConnector connect;
  LinkEvents events;
  LinkDeadlines deadlines;
  mutable std::mutex mutex;
  std::shared_ptr<Connection> current;
  std::uint64_t next_id = 1;
  std::optional<std::string> failure;
  bool reconnecting = false;

  AppState state;
  // Starts, stops and the watchdog's restarts, one at a time.
  runtime::AsyncMutex lifecycle;

  Result<std::shared_ptr<Connection>> connection(bool spawn, bool clean_up = false) {
    std::lock_guard lock(mutex);
    if (current && !current->ended) return current;
    if (!spawn) return std::shared_ptr<Connection>();
    Result<HelperChild> child = connect();
    if (!child) {
      // The page shows it once; the log keeps it for whoever asks later why no tunnel ran.
      log(fmt::format("[tarnwick] {}", child.error()));
      return std::move(child).take_error();
    }
    current = std::make_shared<Connection>(*child);
    current->clean_up = clean_up;
    current->reader = runtime::Task::spawn(executor, read_loop(shared_from_this(), current));
    if (current->pid > 0)
      current->watcher = runtime::Task::spawn(executor, watch(shared_from_this(), current));
    return current;
  }

  std::shared_ptr<Connection> live() const {
    std::lock_guard lock(mutex);
    return current && !current->ended ? current : nullptr;
  }

  // `cancel`, when given, ends the wait for the answer early: the request is left to the
  // helper, which a stop that follows reaches at once.
  asio::awaitable<Result<std::optional<std::string>>> call(
      Request request, bool spawn, std::chrono::milliseconds deadline,
      const std::shared_ptr<runtime::StopSignal>& cancel = nullptr) {
    auto conn = connection(spawn);
    if (!conn) co_return std::move(conn).take_error();
    if (!*conn) co_return std::optional<std::string>();
    const std::shared_ptr<Connection> c = *conn;
    auto pending = std::make_shared<Pending>();
    const std::string_view kind = request_name(request.kind);
    // An answer shows that no kill counted before the request was sent ended the helper.
    const std::optional<std::uint64_t> kills_before =
        c->oom ? read_oom_kills(c->oom->file) : std::nullopt;
    {
      std::lock_guard lock(mutex);
      if (c->ended) co_return fail("the tunnel helper ended");
      request.id = next_id++;
      c->pending.emplace(request.id, pending);
    }
    request.deadline_ms = monotonic_ms() + static_cast<std::uint64_t>(deadline.count());
    // The helper reads all the time: a socket without room means a helper that is stuck. One
    // that has gone fails the request once it is reaped, with how it ended.
    const std::string record = write_request(request);
    ssize_t sent = -1;
    do {
      sent = ::send(c->fd, record.data(), record.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      give_up(c, kind, deadline);
    } else {
      asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
      if (cancel) {
        (void)co_await (pending->done.wait() || timer.async_wait(asio::use_awaitable) ||
                        cancel->wait());
        std::lock_guard lock(mutex);
        if (!pending->result && cancel->is_set()) {
          pending->abandoned = true;
          co_return Error{std::string(tunnel::kStartCancelled)};
        }
      } else {
        (void)co_await (pending->done.wait() || timer.async_wait(asio::use_awaitable));
      }
      if (!pending->result && (lifecycle_request(request.kind) || has_answered(*c)))
        give_up(c, kind, deadline);
    }
    std::lock_guard lock(mutex);
    c->pending.erase(request.id);
    if (pending->answered && kills_before && c->oom && *kills_before > c->oom->kills)
      c->oom->kills = *kills_before;
    if (!pending->result) co_return Error{std::string(kHelperSilent)};
    if (!*pending->result) co_return Error{pending->result->error()};
    co_return std::optional<std::string>(std::move(**pending->result));
  }

  // A helper that has not answered yet may still be undoing what a dead one left: a look at
  // the status does not end it, a start's or stop's deadline does.
  static bool lifecycle_request(RequestKind kind) {
    return kind == RequestKind::kStart || kind == RequestKind::kStop;
  }
  bool has_answered(const Connection& c) const {
    std::lock_guard lock(mutex);
    return c.answered;
  }

  // A request the program gives up on must never take effect later: the helper that owes it
  // is ended (it runs as this user), and its end is reported like any other.
  void give_up(const std::shared_ptr<Connection>& c, std::string_view kind,
               std::chrono::milliseconds deadline) {
    // Its end is reported in one line once it is reaped.
    {
      std::lock_guard lock(mutex);
      if (c->ended || c->unanswered) return;
      c->unanswered = true;
      c->missed = fmt::format("a {} request within {} ms", kind, deadline.count());
    }
    if (c->pid > 0) {
      ::kill(c->pid, SIGKILL);
    } else {
      end_requests(*c, std::string(kHelperSilent));
    }
  }

  static asio::awaitable<void> read_loop(std::shared_ptr<Impl> self,
                                         std::shared_ptr<Connection> c) {
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    asio::posix::stream_descriptor readable(ex, ::fcntl(c->fd, F_DUPFD_CLOEXEC, 0));
    std::vector<char> buffer(kMaxRecord);
    for (;;) {
      boost::system::error_code ec;
      co_await readable.async_wait(asio::posix::stream_descriptor::wait_read,
                                   asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      const Received got = receive_record(c->fd, buffer);
      if (got.kind == Received::Kind::kClosed) break;
      if (got.kind == Received::Kind::kNone) continue;
      Result<HelperMessage> message = got.kind == Received::Kind::kTooLong
                                          ? fail("record too long (over {} bytes)", kMaxRecord)
                                          : read_helper_message({buffer.data(), got.size});
      if (!message) {
        log_line("[tarnwick] unreadable record from the tunnel helper: {}", message.error());
        continue;
      }
      self->on_message(*c, std::move(*message));
    }
    // A process of its own is reported once it is reaped, with how it ended; one served in
    // this process has ended with its socket.
    if (c->pid <= 0) {
      HelperEnd end;
      end.how = "closed its socket";
      {
        std::lock_guard lock(self->mutex);
        end.unanswered = c->unanswered;
        end.missed = c->missed;
      }
      self->ended(
          c, end.unanswered ? std::string(kHelperSilent) : std::string("the tunnel helper ended"),
          std::move(end));
    }
  }

  // Waits for the helper's process to end, keeping the tail of its standard error meanwhile,
  // then reaps it.
  static asio::awaitable<void> watch(std::shared_ptr<Impl> self, std::shared_ptr<Connection> c) {
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, c->pid, 0));
    if (pidfd < 0) {
      // Without a pidfd (a kernel before 5.3) the socket's end stands for the process's.
      co_await c->reader.join();
      co_await reap(self, c);
      co_return;
    }
    asio::posix::stream_descriptor exited(ex, pidfd);
    std::optional<asio::posix::stream_descriptor> errors;
    if (c->stderr_fd >= 0) errors.emplace(ex, ::fcntl(c->stderr_fd, F_DUPFD_CLOEXEC, 0));
    for (;;) {
      boost::system::error_code ec;
      if (!errors) {
        co_await exited.async_wait(asio::posix::stream_descriptor::wait_read,
                                   asio::redirect_error(asio::use_awaitable, ec));
        break;
      }
      boost::system::error_code exit_ec, read_ec;
      const auto which =
          co_await (exited.async_wait(asio::posix::stream_descriptor::wait_read,
                                      asio::redirect_error(asio::use_awaitable, exit_ec)) ||
                    errors->async_wait(asio::posix::stream_descriptor::wait_read,
                                       asio::redirect_error(asio::use_awaitable, read_ec)));
      if (which.index() == 0) break;
      if (read_ec || !self->read_stderr(*c)) errors.reset();
    }
    co_await reap(self, c);
  }

  // Whether the kernel's out-of-memory killer ended a process of the helper's memory cgroup
  // since the helper last answered (oom_kills.hpp). Read while the helper is not yet reaped,
  // so that a cgroup it was moved to is still known.
  bool oom_kill_in_group(const Connection& c) const {
    std::optional<OomCount> since;
    {
      std::lock_guard lock(mutex);
      since = c.oom;
    }
    return tunnel_link::oom_killed(c.pid, since);
  }

  static asio::awaitable<void> reap(std::shared_ptr<Impl> self, std::shared_ptr<Connection> c) {
    siginfo_t info{};
    // Waited for without reaping first: the cgroup of a reaped process is gone.
    while (::waitid(P_PID, static_cast<id_t>(c->pid), &info, WEXITED | WNOWAIT) < 0 &&
           errno == EINTR) {
    }
    bool ours = false;
    {
      std::lock_guard lock(self->mutex);
      ours = c->unanswered;
    }
    // The program's own kill for a missed deadline is said as the program's: the line says it
    // ended the helper, whatever else the cgroup went through meanwhile.
    const bool killed = info.si_code == CLD_KILLED && info.si_status == SIGKILL;
    const bool oom = killed && !ours && self->oom_kill_in_group(*c);
    int status = 0;
    while (::waitpid(c->pid, &status, 0) < 0 && errno == EINTR) {
    }
    while (self->read_stderr(*c)) {
    }
    HelperEnd end;
    end.how = helper_exit_text(status, oom);
    {
      std::lock_guard lock(self->mutex);
      end.stderr_tail = tail_lines(c->stderr_text);
      end.unanswered = c->unanswered;
      end.missed = c->missed;
      // One that ran a while before it ended (a start can make the device and then die) did
      // not end "at once", answered or not.
      end.at_start =
          !c->answered && std::chrono::steady_clock::now() - c->started_at < kEndedAtOnce;
    }
    const std::string& tail = end.stderr_tail;
    std::string why;
    if (end.unanswered) {
      why = std::string(kHelperSilent);
    } else if (end.at_start) {
      why = fmt::format("the tunnel helper ended at once ({}){}", end.how,
                        tail.empty() ? std::string() : ": " + tail);
    } else {
      why = fmt::format("the tunnel helper ended ({})", end.how);
    }
    self->ended(c, why, std::move(end));
    co_return;
  }

  // Reads what waits on the helper's standard error without blocking; false at its end.
  bool read_stderr(Connection& c) {
    if (c.stderr_fd < 0) return false;
    char chunk[512];
    const ssize_t n = ::read(c.stderr_fd, chunk, sizeof chunk);
    if (n == 0) return false;
    if (n < 0) return errno == EINTR;
    std::lock_guard lock(mutex);
    c.stderr_text.append(chunk, static_cast<std::size_t>(n));
    if (c.stderr_text.size() > 2 * kStderrTailBytes)
      c.stderr_text.erase(0, c.stderr_text.size() - kStderrTailBytes);
    return true;
  }

  void ended(const std::shared_ptr<Connection>& c, const std::string& why, HelperEnd end) {
    // The news comes between the two halves: no new request reaches the dead helper, and
    // whoever a failed request wakes (the watchdog's look at its health) already knows how
    // it ended.
    const bool first = mark_ended(*c);
    bool news = false;
    {
      std::lock_guard lock(mutex);
      news = !c->closing;
    }
    if (news) {
      end.clean_up = c->clean_up;
      if (events.ended) {
        events.ended(end);
      } else {
        log_line("[tarnwick] the tunnel helper ended ({}){}", end.how,
                 end.stderr_tail.empty() ? std::string() : " - its last lines: " + end.stderr_tail);
      }
    }
    if (first) fail_pending(*c, why);
  }

  void on_message(Connection& c, HelperMessage m) {
    using Kind = HelperMessage::Kind;
    switch (m.kind) {
      case Kind::kPart:
      case Kind::kValue:
      case Kind::kError: {
        std::lock_guard lock(mutex);
        c.answered = true;
        const auto it = c.pending.find(m.id);
        if (it == c.pending.end()) {
          if (m.kind == Kind::kError)
            log_line("[tarnwick] the tunnel helper refused a request: {}", m.text);
          return;
        }
        Pending& p = *it->second;
        if (p.result) return;
        p.answered = true;
        if (m.kind == Kind::kError) {
          finish(p, Error{std::move(m.text)});
        } else if (p.value.size() + m.text.size() > kMaxReply) {
          finish(p, fail("the tunnel helper's answer is too long"));
        } else {
          p.value += m.text;
          if (m.kind == Kind::kValue) finish(p, std::move(p.value));
        }
        if (p.abandoned && p.result) c.pending.erase(it);
        return;
      }
      case Kind::kLog:
        log(m.text);
        return;
      case Kind::kControl:
        restore_control_connection(m.down_since, std::move(m.last_error), m.rejected);
        // Nothing brings a refused device's tunnel back but joining again: it stops, so that
        // the host holds what the page says (refused, switched off).
        if (m.rejected && !c.clean_up)
          asio::co_spawn(executor, stop_refused(shared_from_this()), asio::detached);
        return;
      case Kind::kServerVersion:
        set_server_version(std::move(m.text));
        return;
      case Kind::kLoginExpiry:
        set_login_expires_at(m.login_expires_at.value_or(kNoLoginExpiry));
        return;
    }
  }

  // Fails what the helper still owed and closes the socket's both ways.
  void end_requests(Connection& c, const std::string& why) {
    if (mark_ended(c)) fail_pending(c, why);
  }
  // False when it had ended already.
  bool mark_ended(Connection& c) {
    std::lock_guard lock(mutex);
    if (c.ended) return false;
    c.ended = true;
    ::shutdown(c.fd, SHUT_RDWR);
    if (current.get() == &c) current.reset();
    return true;
  }
  void fail_pending(Connection& c, const std::string& why) {
    std::lock_guard lock(mutex);
    for (auto& [id, pending] : c.pending)
      if (!pending->result) finish(*pending, Error{why});
  }

  // The program closes the helper: no news of its end. Its process is still reaped.
  void close_connection(const std::shared_ptr<Connection>& c, const std::string& why) {
    {
      std::lock_guard lock(mutex);
      c->closing = true;
    }
    end_requests(*c, why);
  }

  // A helper that only undoes what a dead one left (its journal), answers one look at the
  // status and is closed again. The caller holds the lifecycle lock. False when it could not
  // start or ended before it answered.
  asio::awaitable<bool> clean_up();

  // The user's stop (HelperLink::stop).
  asio::awaitable<Result<std::string>> stop();

  static asio::awaitable<void> stop_refused(std::shared_ptr<Impl> self) {
    self->log("[tarnwick] the coordination server refused this device - stopping the tunnel");
    (void)co_await self->stop();
  }

  // A line of the link's own into the program's log.
  void log(std::string_view line) {
    if (events.log) {
      events.log(line);
    } else {
      log_line(line);
    }
  }

  void clear_notes() {
    std::lock_guard lock(mutex);
    failure.reset();
    reconnecting = false;
  }

  std::string status_json(std::optional<std::string> helper_json,
                          const std::optional<std::string>& error) {
    boost::json::object status;
    if (helper_json) {
      boost::system::error_code ec;
      boost::json::value parsed = boost::json::parse(*helper_json, ec);
      if (!ec && parsed.is_object()) status = std::move(parsed.as_object());
    }
    if (status.empty()) {
      boost::json::value empty = boost::json::parse(write_tunnel_status({}));
      status = std::move(empty.as_object());
    }
    status["restarts"] = state.restarts.load();
    std::optional<std::string> note;
    bool coming_back = false;
    {
      std::lock_guard lock(mutex);
      note = failure;
      coming_back = reconnecting;
    }
    status["reconnecting"] = coming_back && state.tunnel_wanted.load();
    if (!note && error) note = *error;
    if (note) {
      status["running"] = false;
      status["failed"] = true;
      status["failure"] = *note;
    }
    return boost::json::serialize(status);
  }
};

HelperLink::HelperLink(asio::any_io_executor executor, HelperConnector connect, LinkEvents events,
                       LinkDeadlines deadlines)
    : impl_(std::make_shared<Impl>()) {
  impl_->executor = std::move(executor);
  impl_->connect = std::move(connect);
  impl_->events = std::move(events);
  impl_->deadlines = deadlines;
}

HelperLink::~HelperLink() {
  close();
}

void HelperLink::set_ended(std::function<void(const HelperEnd&)> ended) {
  impl_->events.ended = std::move(ended);
}

void HelperLink::set_started(std::function<void()> started) {
  impl_->events.started = std::move(started);
}

Result<void> HelperLink::ensure_started() {
  auto conn = impl_->connection(true);
  if (!conn) return std::move(conn).take_error();
  return {};
}

AppState& HelperLink::state() {
  return impl_->state;
}

void HelperLink::set_failure(std::optional<std::string> text) {
  std::lock_guard lock(impl_->mutex);
  impl_->failure = std::move(text);
}

void HelperLink::set_reconnecting(bool reconnecting) {
  std::lock_guard lock(impl_->mutex);
  impl_->reconnecting = reconnecting;
}

asio::awaitable<Result<void>> HelperLink::start(TunnelConfig config, AppSettings settings) {
  const std::shared_ptr<runtime::StopSignal> cancel = impl_->state.start_cancel_signal();
  auto turn = co_await impl_->lifecycle.lock();
  if (cancel->is_set()) co_return Error{std::string(tunnel::kStartCancelled)};
  Request request;
  request.kind = RequestKind::kStart;
  request.config = config;
  request.settings = std::move(settings);
  auto answer = co_await impl_->call(std::move(request), true, impl_->deadlines.start, cancel);
  if (!answer) co_return std::move(answer).take_error();
  {
    auto guard = co_await impl_->state.last_config_lock.lock();
    impl_->state.last_config = std::move(config);
  }
  impl_->state.tunnel_wanted.store(true);
  set_failure(std::nullopt);
  set_reconnecting(false);
  if (impl_->events.started) impl_->events.started();
  co_return Result<void>();
}

asio::awaitable<Result<void>> HelperLink::restart(TunnelConfig config, AppSettings settings) {
  const std::shared_ptr<runtime::StopSignal> cancel = impl_->state.start_cancel_signal();
  auto turn = co_await impl_->lifecycle.lock();
  // The user may have stopped the tunnel since the watchdog decided.
  if (!impl_->state.tunnel_wanted.load() || cancel->is_set())
    co_return fail("the tunnel is no longer wanted");
  Request request;
  request.kind = RequestKind::kStart;
  request.config = std::move(config);
  request.settings = std::move(settings);
  auto answer = co_await impl_->call(std::move(request), true, impl_->deadlines.start, cancel);
  if (!answer) co_return std::move(answer).take_error();
  co_return Result<void>();
}

asio::awaitable<Result<std::string>> HelperLink::stop() {
  co_return co_await impl_->stop();
}

asio::awaitable<Result<std::string>> HelperLink::Impl::stop() {
  // A start in progress gives way at once, here and in the helper, whatever it waits on.
  state.tunnel_wanted.store(false);
  state.cancel_starts();
  auto turn = co_await lifecycle.lock();
  // A start that finished just before it was cancelled may have wanted the tunnel again.
  state.tunnel_wanted.store(false);
  clear_notes();
  Request request;
  request.kind = RequestKind::kStop;
  auto answer = co_await call(std::move(request), false, deadlines.stop);
  // A helper that ended on the way (or was ended for missing the deadline) holds no tunnel
  // any more: that is what the stop asked for.
  if (!answer && live() && answer.error() != kHelperSilent)
    co_return std::move(answer).take_error();
  if (!answer || !*answer) co_return std::string("null");
  co_return std::move(**answer);
}

asio::awaitable<void> HelperLink::teardown() {
  auto turn = co_await impl_->lifecycle.lock();
  Request request;
  request.kind = RequestKind::kStop;
  (void)co_await impl_->call(std::move(request), false, impl_->deadlines.stop);
}

asio::awaitable<std::optional<bool>> HelperLink::health() {
  Request request;
  request.kind = RequestKind::kHealth;
  auto answer = co_await impl_->call(std::move(request), false, impl_->deadlines.status);
  if (!answer || !*answer) co_return std::nullopt;
  if (**answer == "true") co_return true;
  if (**answer == "false") co_return false;
  co_return std::nullopt;
}

asio::awaitable<std::string> HelperLink::status() {
  // A helper that only undoes what a dead one left holds no tunnel, and may not answer until
  // it is done: the status says so without asking it.
  if (const std::shared_ptr<Connection> c = impl_->live(); c && c->clean_up)
    co_return impl_->status_json(std::nullopt, std::nullopt);
  Request request;
  request.kind = RequestKind::kStatus;
  auto answer = co_await impl_->call(std::move(request), false, impl_->deadlines.status);
  // One the program closed meanwhile (a clean-up helper done, a quit) holds no tunnel either.
  if (!answer && answer.error() == kHelperClosed)
    co_return impl_->status_json(std::nullopt, std::nullopt);
  if (!answer) co_return impl_->status_json(std::nullopt, answer.error());
  co_return impl_->status_json(std::move(*answer), std::nullopt);
}

asio::awaitable<bool> HelperLink::clean_up() {
  auto turn = co_await impl_->lifecycle.lock();
  // A start came meanwhile: its helper did the same before it started.
  if (impl_->live()) co_return true;
  co_return co_await impl_->clean_up();
}

asio::awaitable<void> HelperLink::abandon(std::string failure, std::function<bool()> still) {
  auto turn = co_await impl_->lifecycle.lock();
  // Under the lifecycle lock: a start by the user either came before (and `still` says so)
  // or waits for this to end, and is then not undone by it.
  if (still && !still()) co_return;
  impl_->state.tunnel_wanted.store(false);
  set_reconnecting(false);
  set_failure(std::move(failure));
  if (impl_->live()) {
    Request request;
    request.kind = RequestKind::kStop;
    (void)co_await impl_->call(std::move(request), false, impl_->deadlines.stop);
  } else {
    (void)co_await impl_->clean_up();
  }
}

asio::awaitable<bool> HelperLink::Impl::clean_up() {
  auto conn = connection(true, true);
  if (!conn) {
    log_line("[tarnwick] could not start a tunnel helper to undo what the last one left: {}",
             conn.error());
    co_return false;
  }
  Request request;
  request.kind = RequestKind::kStatus;
  // It answers once it has undone what it found, within its own bound, but a busy machine
  // can take longer than a status's deadline to start it: it gets a stop's. Closed earlier,
  // it would stop undoing at once, since nobody waits for it any more, and what the dead
  // helper left would stay until the next start.
  const auto answer = co_await call(std::move(request), false, deadlines.stop);
  // One still busy past that is closed and stops: the next helper's start goes on with it.
  // One that ended did not finish.
  const bool done = answer.ok() || answer.error() == kHelperSilent;
  if (const std::shared_ptr<Connection> c = live()) close_connection(c, std::string(kHelperClosed));
  co_return done;
}

asio::awaitable<void> HelperLink::quit() {
  impl_->state.tunnel_wanted.store(false);
  impl_->state.cancel_starts();
  impl_->clear_notes();
  if (const std::shared_ptr<Connection> c = impl_->live()) {
    Request request;
    request.kind = RequestKind::kStop;
    // A helper that misses the quit's deadline is ended by the call.
    (void)co_await impl_->call(std::move(request), false, impl_->deadlines.quit);
  }
  close();
}

void HelperLink::close() {
  if (const std::shared_ptr<Connection> c = impl_->live())
    impl_->close_connection(c, std::string(kHelperClosed));
}

bool HelperLink::connected() const {
  return impl_->live() != nullptr;
}

pid_t HelperLink::helper_pid() const {
  const std::shared_ptr<Connection> c = impl_->live();
  return c ? c->pid : -1;
}

std::string helper_exit_text(int wait_status, bool oom_kill_in_group) {
  if (WIFSIGNALED(wait_status) && oom_kill_in_group)
    return fmt::format(
        "killed by signal {}; the kernel's out-of-memory killer ended a process of its group at "
        "that time",
        WTERMSIG(wait_status));
  if (WIFSIGNALED(wait_status)) return fmt::format("killed by signal {}", WTERMSIG(wait_status));
  if (WIFEXITED(wait_status)) return fmt::format("exited with status {}", WEXITSTATUS(wait_status));
  return fmt::format("ended with wait status {}", wait_status);
}

std::string helper_start_error(const std::filesystem::path& path, int err, uid_t uid) {
  if (err == EACCES || err == EPERM) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) == 0) {
      return fmt::format(
          "cannot start the tunnel helper {}: the file has no execute bit; install Tarnwick "
          "again",
          path.string());
    }
    if (uid == 0) {
      return fmt::format("cannot start the tunnel helper {}: permission denied, even as root",
                         path.string());
    }
    if (listed_but_not_held(uid, kHelperGroup)) {
      // The window inherited its groups from the login, however long after the login it
      // started: a new login holds the group, and so does a program started through sg.
      std::error_code ec;
      const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", ec);
      const std::string user = user_name(uid);
      return fmt::format(
          "cannot start the tunnel helper {}: permission denied. This login of {} started "
          "before {} joined the group `{}`, and only a login started since holds it: log out "
          "and in again, then start Tarnwick; or quit Tarnwick from its tray and start it from "
          "a terminal with `sg {} {}`",
          path.string(), user, user, kHelperGroup, kHelperGroup,
          ec ? std::string("tarnwick") : program.string());
    }
    return fmt::format(
        "cannot start the tunnel helper {}: permission denied. Only members of the group `{}` "
        "may run tunnels: add this user to it (sudo usermod -aG {} {}), then log in again",
        path.string(), kHelperGroup, kHelperGroup, user_name(uid));
  }
  if (err == ENOENT) return missing_helper_error({path});
  return fmt::format("cannot start the tunnel helper {}: {}", path.string(),
                     std::system_category().message(err));
}

std::string missing_helper_error(const std::vector<std::filesystem::path>& looked_in) {
  std::string paths;
  for (std::size_t i = 0; i < looked_in.size(); ++i) {
    if (i > 0) paths += i + 1 == looked_in.size() ? " or " : ", ";
    paths += looked_in[i].string();
  }
  return fmt::format("cannot start the tunnel helper: none at {}; install Tarnwick again", paths);
}

Result<HelperChild> spawn_helper(const std::filesystem::path& path,
                                 const std::filesystem::path& journal_dir) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
    return fail("cannot start the tunnel helper: socketpair: {}",
                std::system_category().message(errno));
  int errors[2];
  if (::pipe2(errors, O_CLOEXEC) != 0) {
    ::close(pair[0]);
    ::close(pair[1]);
    return fail("cannot start the tunnel helper: pipe: {}", std::system_category().message(errno));
  }
  // The program reads the helper's standard error only as it comes.
  ::fcntl(errors[0], F_SETFL, O_NONBLOCK);
  // The helper's ends become its descriptors 3 and 2; dup2 onto itself would keep
  // close-on-exec.
  int child_end = pair[1];
  if (child_end <= 3) {
    child_end = ::fcntl(pair[1], F_DUPFD_CLOEXEC, 10);
    ::close(pair[1]);
  }
  int error_end = errors[1];
  if (error_end <= 3) {
    error_end = ::fcntl(errors[1], F_DUPFD_CLOEXEC, 10);
    ::close(errors[1]);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, child_end, 3);
  posix_spawn_file_actions_adddup2(&actions, error_end, 2);
  posix_spawn_file_actions_addclosefrom_np(&actions, 4);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGCHLD}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  const std::string helper_path = path.string();
  std::string name(kHelperName);
  std::string journal = journal_dir.string();
  std::string program = program_argument(::getpid());
  char* argv[] = {name.data(), journal.data(), program.data(), nullptr};
  // The helper sets its own environment; the one switch it takes from the program's is the
  // IPv4-only peer connections of a host where IPv6 misbehaves.
  char no_ipv6_peers[] = "TARNWICK_DISABLE_IPV6_PEERS=1";
  const char* switch_value = std::getenv("TARNWICK_DISABLE_IPV6_PEERS");
  const bool ipv4_only = tunnel::ipv6_peers_disabled(
      switch_value ? std::optional<std::string_view>(switch_value) : std::nullopt);
  char* envp[] = {ipv4_only ? no_ipv6_peers : nullptr, nullptr};
  pid_t pid = 0;
  const int err = ::posix_spawn(&pid, helper_path.c_str(), &actions, &attr, argv, envp);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(child_end);
  ::close(error_end);
  if (err != 0) {
    ::close(pair[0]);
    ::close(errors[0]);
    return Error{helper_start_error(path, err, ::getuid())};
  }
  return HelperChild{pair[0], pid, errors[0]};
}

}  // namespace tarnwick_core::tunnel_link
