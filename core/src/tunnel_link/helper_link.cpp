#include "tunnel_link/helper_link.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "config/log.hpp"
#include "config_agent/control_status.hpp"
#include "runtime/stop_signal.hpp"
#include "runtime/task.hpp"
#include "tunnel/start.hpp"
#include "tunnel_link/helper_service.hpp"

namespace tarnwick_core::tunnel_link {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// How long a request waits for room in the socket; the helper reads all the time.
constexpr std::chrono::seconds kRequestSendDeadline{5};

struct Pending {
  runtime::StopSignal done;
  std::string value;                          // the pieces so far
  std::optional<Result<std::string>> result;  // set before `done`
};

struct Connection {
  explicit Connection(int socket_fd) : fd(socket_fd) {}
  ~Connection() { ::close(fd); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  int fd;
  bool ended = false;
  std::map<std::uint64_t, std::shared_ptr<Pending>> pending;
  runtime::Task reader;
};

void finish(Pending& pending, Result<std::string> result) {
  pending.result.emplace(std::move(result));
  pending.done.set();
}

std::string user_name() {
  const passwd* pw = ::getpwuid(::getuid());
  return pw != nullptr && pw->pw_name != nullptr ? pw->pw_name : "USER";
}

}  // namespace

struct HelperLink::Impl : std::enable_shared_from_this<HelperLink::Impl> {
  asio::any_io_executor executor;
  HelperConnector connect;
  LinkEvents events;
  std::mutex mutex;
  std::shared_ptr<Connection> current;
  std::uint64_t next_id = 1;

  Result<std::shared_ptr<Connection>> connection(bool spawn) {
    std::lock_guard lock(mutex);
    if (current && !current->ended) return current;
    if (!spawn) return std::shared_ptr<Connection>();
    Result<int> fd = connect();
    if (!fd) return std::move(fd).take_error();
    current = std::make_shared<Connection>(*fd);
    current->reader = runtime::Task::spawn(executor, read_loop(shared_from_this(), current));
    return current;
  }

  asio::awaitable<Result<std::optional<std::string>>> call(Request request, bool spawn,
                                                           std::chrono::seconds deadline) {
    auto conn = connection(spawn);
    if (!conn) co_return std::move(conn).take_error();
    if (!*conn) co_return std::optional<std::string>();
    const std::shared_ptr<Connection> c = *conn;
    auto pending = std::make_shared<Pending>();
    {
      std::lock_guard lock(mutex);
      if (c->ended) co_return fail("the tunnel helper ended");
      request.id = next_id++;
      c->pending.emplace(request.id, pending);
    }
    if (!send_record(c->fd, write_request(request), kRequestSendDeadline)) {
      end(*c, "the tunnel helper does not take requests");
    } else {
      asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
      (void)co_await (pending->done.wait() || timer.async_wait(asio::use_awaitable));
    }
    std::lock_guard lock(mutex);
    c->pending.erase(request.id);
    if (!pending->result) co_return fail("the tunnel helper did not answer in time");
    if (!*pending->result) co_return Error{pending->result->error()};
    co_return std::optional<std::string>(std::move(**pending->result));
  }

  static asio::awaitable<void> read_loop(std::shared_ptr<Impl> self,
                                         std::shared_ptr<Connection> c) {
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    asio::posix::stream_descriptor readable(ex, ::fcntl(c->fd, F_DUPFD_CLOEXEC, 0));
    std::vector<char> buffer(kMaxRecord);
    std::string why = "the tunnel helper ended";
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
    self->end(*c, why);
  }

  void on_message(Connection& c, HelperMessage m) {
    using Kind = HelperMessage::Kind;
    switch (m.kind) {
      case Kind::kPart:
      case Kind::kValue:
      case Kind::kError: {
        std::lock_guard lock(mutex);
        const auto it = c.pending.find(m.id);
        if (it == c.pending.end()) {
          if (m.kind == Kind::kError)
            log_line("[tarnwick] the tunnel helper refused a request: {}", m.text);
          return;
        }
        Pending& p = *it->second;
        if (p.result) return;
        if (m.kind == Kind::kError) return finish(p, Error{std::move(m.text)});
        if (p.value.size() + m.text.size() > kMaxReply)
          return finish(p, fail("the tunnel helper's answer is too long"));
        p.value += m.text;
        if (m.kind == Kind::kValue) finish(p, std::move(p.value));
        return;
      }
      case Kind::kLog:
        if (events.log) {
          events.log(m.text);
        } else {
          log_line(m.text);
        }
        return;
      case Kind::kControl:
        restore_control_connection(m.down_since, std::move(m.last_error));
        return;
      case Kind::kServerVersion:
        set_server_version(std::move(m.text));
        return;
      case Kind::kLoginExpiry:
        set_login_expires_at(m.login_expires_at.value_or(kNoLoginExpiry));
        return;
      case Kind::kRecovered:
        if (events.recovered) events.recovered();
        return;
    }
  }

  void end(Connection& c, const std::string& why) {
    std::lock_guard lock(mutex);
    if (c.ended) return;
    c.ended = true;
    for (auto& [id, pending] : c.pending)
      if (!pending->result) finish(*pending, Error{why});
    ::shutdown(c.fd, SHUT_RDWR);
    if (current.get() == &c) current.reset();
  }
};

HelperLink::HelperLink(asio::any_io_executor executor, HelperConnector connect, LinkEvents events)
    : impl_(std::make_shared<Impl>()) {
  impl_->executor = std::move(executor);
  impl_->connect = std::move(connect);
  impl_->events = std::move(events);
}

HelperLink::~HelperLink() {
  close();
}

Result<void> HelperLink::ensure_started() {
  auto conn = impl_->connection(true);
  if (!conn) return std::move(conn).take_error();
  return {};
}

asio::awaitable<Result<void>> HelperLink::start(TunnelConfig config, AppSettings settings) {
  Request request;
  request.kind = RequestKind::kStart;
  request.config = std::move(config);
  request.settings = std::move(settings);
  auto answer = co_await impl_->call(std::move(request), true, kStartDeadline);
  if (!answer) co_return std::move(answer).take_error();
  co_return Result<void>();
}

asio::awaitable<Result<void>> HelperLink::stop() {
  Request request;
  request.kind = RequestKind::kStop;
  auto answer = co_await impl_->call(std::move(request), false, kRequestDeadline);
  if (!answer) co_return std::move(answer).take_error();
  co_return Result<void>();
}

asio::awaitable<Result<std::optional<std::string>>> HelperLink::status() {
  Request request;
  request.kind = RequestKind::kStatus;
  co_return co_await impl_->call(std::move(request), false, kRequestDeadline);
}

void HelperLink::close() {
  std::shared_ptr<Connection> c;
  {
    std::lock_guard lock(impl_->mutex);
    c = impl_->current;
  }
  if (c) impl_->end(*c, "the tunnel helper was closed");
}

bool HelperLink::connected() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->current && !impl_->current->ended;
}

std::string helper_start_error(const std::filesystem::path& path, int err) {
  if (err == EACCES || err == EPERM) {
    return fmt::format(
        "cannot start the tunnel helper {}: permission denied. Only members of the group `{}` "
        "may run tunnels: add this user to it (sudo usermod -aG {} {}), then log in again",
        path.string(), kHelperGroup, kHelperGroup, user_name());
  }
  if (err == ENOENT)
    return fmt::format("cannot start the tunnel helper: {} is missing; install Tarnwick again",
                       path.string());
  return fmt::format("cannot start the tunnel helper {}: {}", path.string(),
                     std::system_category().message(err));
}

Result<int> spawn_helper(const std::filesystem::path& path,
                         const std::filesystem::path& journal_dir) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
    return fail("cannot start the tunnel helper: socketpair: {}",
                std::system_category().message(errno));
  // The helper's end becomes its descriptor 3; dup2 onto itself would keep close-on-exec.
  int child_end = pair[1];
  if (child_end <= 3) {
    child_end = ::fcntl(pair[1], F_DUPFD_CLOEXEC, 10);
    ::close(pair[1]);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, child_end, 3);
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
  const std::string program = path.string();
  const std::string journal = journal_dir.string();
  char* argv[] = {const_cast<char*>(program.c_str()),
                  journal.empty() ? nullptr : const_cast<char*>(journal.c_str()), nullptr};
  // The helper sets its own environment; the one switch it takes from the program's is the
  // IPv4-only peer connections of a host where IPv6 misbehaves.
  char no_ipv6_peers[] = "TARNWICK_DISABLE_IPV6_PEERS=1";
  const char* switch_value = std::getenv("TARNWICK_DISABLE_IPV6_PEERS");
  const bool ipv4_only = tunnel::ipv6_peers_disabled(
      switch_value ? std::optional<std::string_view>(switch_value) : std::nullopt);
  char* envp[] = {ipv4_only ? no_ipv6_peers : nullptr, nullptr};
  pid_t pid = 0;
  const int err = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv, envp);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(child_end);
  if (err != 0) {
    ::close(pair[0]);
    return Error{helper_start_error(path, err)};
  }
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return pair[0];
}

}  // namespace tarnwick_core::tunnel_link
