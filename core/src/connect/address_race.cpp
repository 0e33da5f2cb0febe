#include "connect/address_race.hpp"

#include <sys/epoll.h>
#include <sys/socket.h>

#include <cerrno>
#include <optional>
#include <tuple>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/clock.hpp"
#include "util/ip_network.hpp"
#include "util/unique_fd.hpp"

namespace tarnwick_core::connect {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;

namespace {

std::string endpoint_string(const ip::tcp::endpoint& endpoint) {
  return socket_address_text(ip::udp::endpoint(endpoint.address(), endpoint.port()));
}

std::string errno_text(int error) {
  return boost::system::error_code(error, boost::system::system_category()).message();
}

// What is still connecting when the race ends has not answered.
constexpr std::string_view kNoAnswer = "no answer";

struct Attempt {
  ip::tcp::endpoint endpoint;
  UniqueFd fd;  // open while it connects
};

// The race's sockets and its epoll set, which tells when any of them has connected or failed:
// one descriptor for the coroutine to wait on, whatever the number of attempts.
class Race {
 public:
  // `epoll` outlives the race.
  Race(std::vector<ip::tcp::endpoint> order, int epoll) : reasons_(order.size()), epoll_(epoll) {
    attempts_.reserve(order.size());
    for (auto& endpoint : order) attempts_.push_back({endpoint, UniqueFd()});
  }

  bool all_started() const { return started_ == attempts_.size(); }
  std::size_t pending() const { return pending_; }
  const ip::tcp::endpoint& next_endpoint() const { return attempts_[started_].endpoint; }

  // Starts the next address; its index when it connected at once.
  std::optional<std::size_t> start_next() {
    const std::size_t i = started_++;
    Attempt& a = attempts_[i];
    const ip::tcp::endpoint& e = a.endpoint;
    a.fd = UniqueFd(
        ::socket(e.protocol().family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
    if (a.fd.get() < 0) return failed(i, errno);
    int rc = 0;
    do {
      rc = ::connect(a.fd.get(), e.data(), static_cast<socklen_t>(e.size()));
    } while (rc < 0 && errno == EINTR);
    if (rc == 0) return i;
    if (errno != EINPROGRESS) return failed(i, errno);
    epoll_event event{};
    event.events = EPOLLOUT;
    event.data.u64 = i;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, a.fd.get(), &event) < 0) return failed(i, errno);
    ++pending_;
    return std::nullopt;
  }

  // Takes what the epoll set has; the index of an attempt that connected, if one did.
  std::optional<std::size_t> harvest() {
    epoll_event events[16];
    for (;;) {
      const int n = ::epoll_wait(epoll_, events, 16, 0);
      if (n <= 0) return std::nullopt;
      for (int k = 0; k < n; ++k) {
        const auto i = static_cast<std::size_t>(events[k].data.u64);
        Attempt& a = attempts_[i];
        if (a.fd.get() < 0) continue;
        int error = 0;
        socklen_t size = sizeof error;
        if (::getsockopt(a.fd.get(), SOL_SOCKET, SO_ERROR, &error, &size) < 0) error = errno;
        --pending_;
        ::epoll_ctl(epoll_, EPOLL_CTL_DEL, a.fd.get(), nullptr);
        if (error == 0) return i;
        failed(i, error);
      }
    }
  }

  // The winner's descriptor; every other socket is closed as the race goes.
  int take(std::size_t i) { return attempts_[i].fd.release(); }
  const ip::tcp::endpoint& endpoint(std::size_t i) const { return attempts_[i].endpoint; }

  RaceFailure failure(bool timed_out) {
    RaceFailure f;
    f.timed_out = timed_out;
    for (std::size_t i = 0; i < started_; ++i) {
      Attempt& a = attempts_[i];
      if (a.fd.get() >= 0) reasons_[i] = std::string(kNoAnswer);
      f.attempts.push_back({a.endpoint, reasons_[i]});
    }
    return f;
  }

 private:
  std::nullopt_t failed(std::size_t i, int error) {
    reasons_[i] = errno_text(error);
    attempts_[i].fd.reset();
    return std::nullopt;
  }

  std::vector<Attempt> attempts_;
  std::vector<std::string> reasons_;
  std::size_t started_ = 0;
  std::size_t pending_ = 0;
  int epoll_;
};

// Awaits `wait` (a socket's wait raced against the clock) and answers how it ended. Only the
// caller's cancellation ends both of its waits (Asio then reports the two together): that, or a
// cancellation noted meanwhile, ends the race as cancelled.
template <class T>
asio::awaitable<T> unless_cancelled(asio::awaitable<T> wait) {
  std::optional<T> outcome;
  try {
    outcome.emplace(co_await std::move(wait));
  } catch (const std::exception&) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none)
    throw boost::system::system_error(asio::error::operation_aborted);
  co_return std::move(*outcome);
}

// One address: nothing to race, and no descriptor beyond its socket (the gateway counts two
// per relayed connection).
asio::awaitable<RaceResult> connect_one(ip::tcp::endpoint endpoint, runtime::Instant deadline,
                                        runtime::Clock& clock) {
  using namespace asio::experimental::awaitable_operators;
  RaceFailure failure;
  const int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC,
                          IPPROTO_TCP);
  if (fd < 0) {
    failure.attempts.push_back({endpoint, errno_text(errno)});
    co_return failure;
  }
  ip::tcp::socket socket(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  socket.assign(endpoint.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    failure.attempts.push_back({endpoint, ec.message()});
    co_return failure;
  }
  const auto outcome = co_await unless_cancelled(
      socket.async_connect(endpoint, asio::as_tuple(asio::use_awaitable)) ||
      clock.sleep_until(deadline));
  if (outcome.index() == 1) {
    failure.timed_out = true;
    failure.attempts.push_back({endpoint, std::string(kNoAnswer)});
    co_return failure;
  }
  if (const auto [error] = std::get<0>(outcome); error) {
    failure.attempts.push_back({endpoint, error.message()});
    co_return failure;
  }
  co_return socket;
}

}  // namespace

std::vector<ip::address> interleave_families(const std::vector<ip::address>& addresses) {
  if (addresses.empty()) return {};
  const bool first_v6 = addresses.front().is_v6();
  std::vector<ip::address> first, other;
  for (const auto& a : addresses) (a.is_v6() == first_v6 ? first : other).push_back(a);
  std::vector<ip::address> order;
  order.reserve(addresses.size());
  for (std::size_t i = 0; i < first.size() || i < other.size(); ++i) {
    if (i < first.size()) order.push_back(first[i]);
    if (i < other.size()) order.push_back(other[i]);
  }
  return order;
}

std::string RaceFailure::addresses_text() const {
  std::string text;
  for (const FailedAttempt& a : attempts) {
    if (!text.empty()) text += ", ";
    text += fmt::format("{}: {}", endpoint_string(a.endpoint), a.reason);
  }
  return text;
}

std::string RaceFailure::text(std::string_view timed_out_text) const {
  if (timed_out) {
    if (attempts.size() <= 1) return std::string(timed_out_text);
    return fmt::format("{} ({})", timed_out_text, addresses_text());
  }
  if (attempts.empty()) return "no address to connect to";
  if (attempts.size() == 1) return attempts.front().reason;
  return addresses_text();
}

asio::awaitable<RaceResult> race_connect(std::vector<ip::address> addresses, std::uint16_t port,
                                         std::chrono::milliseconds limit, RaceOptions options) {
  using namespace asio::experimental::awaitable_operators;
  runtime::Clock& clock = options.clock ? *options.clock : runtime::system_clock();
  const runtime::Instant deadline = clock.now() + limit;
  const auto executor = co_await asio::this_coro::executor;

  std::vector<ip::tcp::endpoint> order;
  for (const auto& a : interleave_families(addresses)) order.emplace_back(a, port);
  if (order.size() == 1) {
    if (options.on_attempt) options.on_attempt(order.front());
    co_return co_await connect_one(order.front(), deadline, clock);
  }
  // Declared first, so that it goes last: the race's sockets are closed before their set.
  asio::posix::stream_descriptor ready(executor);
  if (const int set = ::epoll_create1(EPOLL_CLOEXEC); set >= 0) {
    ready.assign(set);
  } else {
    RaceFailure failure;
    failure.attempts.push_back({ip::tcp::endpoint{}, errno_text(errno)});
    co_return failure;
  }
  Race race(std::move(order), ready.native_handle());

  const auto connected = [&](std::size_t i) -> RaceResult {
    ip::tcp::socket socket(executor);
    const int fd = race.take(i);
    boost::system::error_code ec;
    socket.assign(race.endpoint(i).protocol(), fd, ec);
    if (ec) {
      ::close(fd);
      RaceFailure failure = race.failure(false);
      failure.attempts.push_back({race.endpoint(i), ec.message()});
      return failure;
    }
    return socket;
  };

  runtime::Instant next_start = clock.now();
  for (;;) {
    const runtime::Instant now = clock.now();
    if (now >= deadline) co_return race.failure(true);
    // The next address starts when the last one has had its delay, or at once when nothing
    // is connecting any more.
    if (!race.all_started() && (now >= next_start || race.pending() == 0)) {
      if (options.on_attempt) options.on_attempt(race.next_endpoint());
      if (auto at_once = race.start_next()) co_return connected(*at_once);
      next_start = now + options.attempt_delay;
      continue;
    }
    if (race.pending() == 0) co_return race.failure(false);
    const runtime::Instant wake = race.all_started() ? deadline : std::min(deadline, next_start);
    (void)co_await unless_cancelled(
        ready.async_wait(asio::posix::descriptor_base::wait_read, asio::use_awaitable) ||
        clock.sleep_until(wake));
    const std::size_t before = race.pending();
    if (auto winner = race.harvest()) co_return connected(*winner);
    // A failure lets the next address start at once.
    if (race.pending() < before) next_start = clock.now();
  }
}

}  // namespace tarnwick_core::connect
