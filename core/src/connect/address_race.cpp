#include "connect/address_race.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/clock.hpp"
#include "util/ip_network.hpp"

namespace tarnwick_core::connect {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;
using boost::system::error_code;

namespace {

std::string endpoint_string(const ip::tcp::endpoint& endpoint) {
  return socket_address_text(ip::udp::endpoint(endpoint.address(), endpoint.port()));
}

// What is still connecting when the race ends, or was given up for a later address, has not
// answered.
constexpr std::string_view kNoAnswer = "no answer";

// A failure of this host rather than of the address: trying further addresses now would
// fail the same way.
bool local_error(const error_code& error) {
  return error == asio::error::no_descriptors || error == asio::error::no_buffer_space ||
         error == asio::error::no_memory || error.value() == ENFILE;
}

// Awaits `wait` (a socket's wait raced against the clock). Only the caller's cancellation
// ends every one of its waits (Asio then reports them together): that, or a cancellation
// noted meanwhile, ends the race as cancelled.
template <class T>
asio::awaitable<void> unless_cancelled(asio::awaitable<T> wait) {
  try {
    (void)co_await std::move(wait);
  } catch (const std::exception&) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none)
    throw boost::system::system_error(asio::error::operation_aborted);
}

// The race's attempts: every address with how it ended, and the sockets of those still
// connecting, oldest first. Tells the caller's count of them as it changes, and 0 when it
// goes with sockets still open (a failure, or the caller cancelled).
class Race {
 public:
  Race(std::vector<ip::tcp::endpoint> order, RaceOptions& options) : options_(options) {
    attempts_.reserve(order.size());
    for (auto& endpoint : order) attempts_.push_back({endpoint, {}, false});
  }
  ~Race() {
    if (!connecting_.empty()) {
      connecting_.clear();
      tell(0);
    }
  }
  Race(const Race&) = delete;
  Race& operator=(const Race&) = delete;

  bool all_started() const { return started_ == attempts_.size(); }
  std::size_t connecting() const { return connecting_.size(); }

  // Gives up the oldest attempt still connecting, to make way for the next address.
  void give_up_oldest() {
    attempts_[connecting_.front().index].reason = std::string(kNoAnswer);
    connecting_.pop_front();
    tell(connecting_.size());
  }

  enum class Start { connecting, connected, failed, no_room };

  // Starts the next address, if the caller has room for its socket.
  Start start_next(const asio::any_io_executor& executor) {
    if (options_.on_sockets && !options_.on_sockets(connecting_.size() + 1)) {
      if (!connecting_.empty()) return Start::no_room;
      failed(started_++, kNoRoomText, true);
      return Start::failed;
    }
    const std::size_t i = started_++;
    const ip::tcp::endpoint& e = attempts_[i].endpoint;
    if (options_.on_attempt) options_.on_attempt(e);
    ip::tcp::socket socket(executor);
    error_code ec;
    const int fd =
        ::socket(e.protocol().family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
      ec = error_code(errno, boost::system::system_category());
    } else {
      socket.assign(e.protocol(), fd, ec);
      if (ec) ::close(fd);
    }
    if (!ec) {
      int rc = 0;
      do {
        rc = ::connect(socket.native_handle(), e.data(), static_cast<socklen_t>(e.size()));
      } while (rc < 0 && errno == EINTR);
      if (rc == 0) {
        connecting_.push_back({i, std::move(socket)});
        winner_ = connecting_.size() - 1;
        return Start::connected;
      }
      if (errno != EINPROGRESS) ec = error_code(errno, boost::system::system_category());
    }
    if (ec) {
      socket = ip::tcp::socket(executor);
      tell(connecting_.size());
      failed(i, ec.message(), local_error(ec));
      return Start::failed;
    }
    connecting_.push_back({i, std::move(socket)});
    return Start::connecting;
  }

  // Waits until an attempt may have ended, or until `wake`.
  asio::awaitable<void> wait(runtime::Clock& clock, runtime::Instant wake) {
    using namespace asio::experimental::awaitable_operators;
    constexpr auto token = asio::as_tuple(asio::use_awaitable);
    const auto writable = ip::tcp::socket::wait_write;
    if (connecting_.size() == 1) {
      co_await unless_cancelled(connecting_[0].socket.async_wait(writable, token) ||
                                clock.sleep_until(wake));
    } else {
      static_assert(kMostInFlight == 2);
      co_await unless_cancelled(connecting_[0].socket.async_wait(writable, token) ||
                                connecting_[1].socket.async_wait(writable, token) ||
                                clock.sleep_until(wake));
    }
  }

  // Looks at every attempt still connecting: whether one connected (kept as the winner),
  // and how many failed.
  std::size_t look() {
    std::size_t ended = 0;
    for (std::size_t k = 0; k < connecting_.size();) {
      pollfd p{connecting_[k].socket.native_handle(), POLLOUT, 0};
      if (::poll(&p, 1, 0) != 1) {
        ++k;
        continue;
      }
      int error = 0;
      socklen_t size = sizeof error;
      if (::getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &error, &size) < 0) error = errno;
      if (error == 0) {
        winner_ = k;
        return ended;
      }
      const std::size_t i = connecting_[k].index;
      connecting_.erase(connecting_.begin() + static_cast<std::ptrdiff_t>(k));
      tell(connecting_.size());
      failed(i, error_code(error, boost::system::system_category()).message(), false);
      ++ended;
    }
    return ended;
  }
  bool won() const { return winner_.has_value(); }

  // The winner's socket; every other one is closed, and the caller told so.
  ip::tcp::socket take_winner() {
    ip::tcp::socket socket = std::move(connecting_[*winner_].socket);
    connecting_.clear();
    tell(1);
    return socket;
  }

  RaceFailure failure(bool timed_out) {
    RaceFailure f;
    f.timed_out = timed_out;
    for (const Connecting& c : connecting_) attempts_[c.index].reason = std::string(kNoAnswer);
    for (std::size_t i = 0; i < started_; ++i) f.attempts.push_back(attempts_[i]);
    return f;
  }

 private:
  struct Connecting {
    std::size_t index;
    ip::tcp::socket socket;
  };

  void failed(std::size_t i, std::string_view reason, bool local) {
    attempts_[i].reason = std::string(reason);
    attempts_[i].local = local;
  }
  void tell(std::size_t open) {
    if (options_.on_sockets) (void)options_.on_sockets(open);
  }

  RaceOptions& options_;
  std::vector<FailedAttempt> attempts_;
  std::deque<Connecting> connecting_;
  std::optional<std::size_t> winner_;
  std::size_t started_ = 0;
};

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
  const std::size_t listed = std::min(attempts.size(), kListedAttempts);
  for (std::size_t i = 0; i < listed; ++i) {
    if (!text.empty()) text += ", ";
    text += fmt::format("{}: {}", endpoint_string(attempts[i].endpoint), attempts[i].reason);
  }
  if (attempts.size() > listed) text += fmt::format(", and {} more", attempts.size() - listed);
  return text;
}

std::string RaceFailure::text(std::string_view timed_out_text) const {
  if (attempts.empty()) return "no address to connect to";
  const auto local =
      std::find_if(attempts.begin(), attempts.end(), [](const auto& a) { return a.local; });
  std::string headline;
  if (local != attempts.end()) {
    headline = local->reason;
  } else if (timed_out) {
    headline = std::string(timed_out_text);
  } else if (attempts.size() == 1) {
    return attempts.front().reason;
  } else {
    return addresses_text();
  }
  if (attempts.size() == 1) return headline;
  return fmt::format("{} ({})", headline, addresses_text());
}

asio::awaitable<RaceResult> race_connect(std::vector<ip::address> addresses, std::uint16_t port,
                                         std::chrono::milliseconds limit, RaceOptions options) {
  runtime::Clock& clock = options.clock ? *options.clock : runtime::system_clock();
  const runtime::Instant deadline = clock.now() + limit;
  const auto executor = co_await asio::this_coro::executor;

  std::vector<ip::tcp::endpoint> order;
  for (const auto& a : interleave_families(addresses)) order.emplace_back(a, port);
  Race race(std::move(order), options);

  runtime::Instant next_start = clock.now();
  for (;;) {
    const runtime::Instant now = clock.now();
    if (now >= deadline) co_return race.failure(true);
    // The next address starts when the last one has had its delay, or at once when nothing
    // is connecting any more.
    if (!race.all_started() && (now >= next_start || race.connecting() == 0)) {
      if (race.connecting() == kMostInFlight) race.give_up_oldest();
      switch (race.start_next(executor)) {
        case Race::Start::connected:
          co_return race.take_winner();
        case Race::Start::no_room:
          // The next address waits for one of those connecting to end.
          next_start = deadline;
          break;
        case Race::Start::failed:
        case Race::Start::connecting:
          next_start = now + options.attempt_delay;
          break;
      }
      continue;
    }
    if (race.connecting() == 0) co_return race.failure(false);
    const runtime::Instant wake = race.all_started() ? deadline : std::min(deadline, next_start);
    co_await race.wait(clock, wake);
    // A failure lets the next address start at once.
    if (race.look() > 0) next_start = clock.now();
    if (race.won()) co_return race.take_winner();
  }
}

}  // namespace tarnwick_core::connect
