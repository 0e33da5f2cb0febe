#include "reverse_proxy/raw_relay.hpp"

#include <sys/socket.h>

#include <array>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "config/log.hpp"
#include "platform/socket_buffers.hpp"
#include "reverse_proxy/sockets.hpp"

namespace tarnwick_core::reverse_proxy {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;
using boost::system::error_code;

namespace {

constexpr std::size_t kDatagramBuffer = 65536;
// Datagrams a receive loop takes in a row before it lets the thread's other work run.
constexpr std::size_t kDatagramsPerTurn = 64;
// The public socket's receive buffer, as far as the system allows: a burst from the visitors
// waits there while the thread is busy instead of being dropped.
constexpr int kServiceReceiveBuffer = 4 * 1024 * 1024;

// A receive loop takes what is queued without a wait per datagram (each one would be a
// round through the runtime), and only waits once the socket is empty.
asio::awaitable<void> take_datagram_turns(std::size_t& in_a_row) {
  if (++in_a_row < kDatagramsPerTurn) co_return;
  in_a_row = 0;
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// ---- TCP

asio::awaitable<void> relay_raw_tcp_connection(ip::tcp::socket socket, HostedService service,
                                               std::shared_ptr<const GatewayEnv> env,
                                               ConnectionTable::Ticket ticket) {
  const auto fail = [&](std::string_view error) {
    env->write_visitor_log(fmt::format(
        "[tarnwick] reverse proxy: raw TCP relay error (service {}): {}", service.id, error));
  };
  auto connected =
      co_await unless_visitor_leaves(socket, VisitorLeaves::on_end_with_nothing_unread,
                                     connect_to_resource(resource_host(service.resource_address),
                                                         service.target_port, *env, &ticket));
  if (!connected) co_return;  // nobody is left to relay for
  auto& upstream = *connected;
  if (!upstream) {
    fail(upstream.error());
    co_return;
  }
  error_code ignored;
  socket.set_option(ip::tcp::no_delay(true), ignored);
  auto spliced = co_await splice_streams(socket, *upstream, env->raw_tcp_idle_timeout, &ticket);
  if (!spliced) fail(spliced.error());
}

asio::awaitable<void> run_tcp_relay(HostedService service, std::uint16_t public_port,
                                    std::shared_ptr<SharedRules> rules,
                                    std::shared_ptr<const GatewayEnv> env) {
  const auto executor = co_await asio::this_coro::executor;
  const ip::tcp::endpoint address(ip::address_v4::any(), public_port);
  auto bound = bind_tcp_listener(executor, address);
  if (!bound) {
    env->write_log(
        fmt::format("[tarnwick] reverse proxy: failed to bind raw TCP listener on {}: {}",
                    endpoint_text(address), bound.error()));
    co_return;
  }
  ip::tcp::acceptor acceptor = std::move(*bound);
  co_await accept_connections(
      acceptor, *env, "[tarnwick] reverse proxy: raw TCP accept error", env->connection_table(),
      [&](ip::tcp::socket socket, const ip::tcp::endpoint&, ConnectionTable::Ticket ticket) {
        return relay_raw_tcp_connection(std::move(socket), service, env, std::move(ticket));
      },
      [&](const ip::address& peer) {
        return check_service_access(*rules->current(), peer) != Access::refused;
      });
}

// ---- UDP

struct UdpSession {
  std::shared_ptr<ip::udp::socket> upstream;
  std::shared_ptr<std::atomic<std::uint64_t>> last_activity;
  runtime::Task task;
  ConnectionTable::Ticket ticket;  // its descriptor in the process's budget
  std::uint64_t number = 0;        // tells it from a later session of the same source
};

struct EndpointHash {
  std::size_t operator()(const ip::udp::endpoint& e) const {
    std::size_t h = std::hash<unsigned short>()(e.port());
    if (e.address().is_v4()) return h ^ std::hash<std::uint32_t>()(e.address().to_v4().to_uint());
    const auto bytes = e.address().to_v6().to_bytes();
    for (auto b : bytes) h = h * 131 + b;
    return h;
  }
};

// The sessions of one UDP relay. A std::mutex is enough: the receive loop is the only one to
// add a session, and nobody holds it across a wait. Taken before the process's connection
// table's, never after.
struct SessionTable {
  using Sessions = std::unordered_map<ip::udp::endpoint, UdpSession, EndpointHash>;
  std::mutex mutex;
  Sessions sessions;                               // under mutex
  std::map<ip::address, std::size_t> per_address;  // under mutex
  std::uint64_t numbered = 0;                      // under mutex

  // With the mutex held.
  void add(const ip::udp::endpoint& source, UdpSession session) {
    if (sessions.emplace(source, std::move(session)).second) ++per_address[source.address()];
  }
  Sessions::iterator erase(Sessions::iterator it) {
    const auto count = per_address.find(it->first.address());
    if (count != per_address.end() && --count->second == 0) per_address.erase(count);
    it->second.task.abort();
    return sessions.erase(it);
  }
  std::size_t of_address(const ip::address& address) const {
    const auto count = per_address.find(address);
    return count == per_address.end() ? 0 : count->second;
  }
  // The session to make room with: the least recently active one of `only` when given, else
  // of the address that holds the most. With the mutex held.
  Sessions::iterator oldest(const ip::address* only) {
    auto victim = sessions.end();
    std::size_t victim_held = 0;
    std::uint64_t victim_last = 0;
    for (auto it = sessions.begin(); it != sessions.end(); ++it) {
      if (only != nullptr && it->first.address() != *only) continue;
      const std::size_t held = of_address(it->first.address());
      const std::uint64_t last = it->second.last_activity->load();
      if (victim == sessions.end() || held > victim_held ||
          (held == victim_held && last < victim_last)) {
        victim = it;
        victim_held = held;
        victim_last = last;
      }
    }
    return victim;
  }
  // The session `number` of `source`, pushed out of the process's table: it goes.
  void forget(const ip::udp::endpoint& source, std::uint64_t number) {
    std::lock_guard lock(mutex);
    const auto it = sessions.find(source);
    if (it != sessions.end() && it->second.number == number) erase(it);
  }

  void abort_all() {
    std::lock_guard lock(mutex);
    for (auto& [source, session] : sessions) session.task.abort();
    sessions.clear();
    per_address.clear();
  }
};

// Sends from a socket that another task also uses: the system call itself is safe to share,
// the socket object's own operations are not.
void send_datagram(int fd, std::span<const std::uint8_t> data, const ip::udp::endpoint* to) {
  if (to != nullptr) {
    (void)::sendto(fd, data.data(), data.size(), MSG_DONTWAIT, to->data(),
                   static_cast<socklen_t>(to->size()));
  } else {
    (void)::send(fd, data.data(), data.size(), MSG_DONTWAIT);
  }
}

asio::awaitable<void> relay_udp_upstream_to_client(
    std::shared_ptr<ip::udp::socket> service_socket, std::shared_ptr<ip::udp::socket> upstream,
    std::shared_ptr<std::atomic<std::uint64_t>> last_activity, ip::udp::endpoint source) {
  std::vector<std::uint8_t> buffer(kDatagramBuffer);
  std::size_t in_a_row = 0;
  for (;;) {
    error_code error;
    const std::size_t n = upstream->receive(asio::buffer(buffer), 0, error);
    if (error == asio::error::would_block) {
      in_a_row = 0;
      auto [wait_error] = co_await upstream->async_wait(ip::udp::socket::wait_read, kNoThrow);
      if (wait_error) co_return;
      continue;
    }
    // An upstream that is not listening yet answers with ICMP; the next datagram tries again.
    if (error == asio::error::connection_refused) continue;
    if (error) co_return;
    last_activity->store(unix_now_millis());
    send_datagram(service_socket->native_handle(), {buffer.data(), n}, &source);
    co_await take_datagram_turns(in_a_row);
  }
}

asio::awaitable<void> reap_idle_udp_sessions(std::shared_ptr<SessionTable> table,
                                             std::shared_ptr<const GatewayEnv> env) {
  const auto idle_ms = static_cast<std::uint64_t>(env->udp_idle_limit.count());
  for (;;) {
    co_await runtime::system_clock().sleep_for(env->udp_reap_interval);
    const std::uint64_t now = unix_now_millis();
    std::lock_guard lock(table->mutex);
    for (auto it = table->sessions.begin(); it != table->sessions.end();) {
      const std::uint64_t last = it->second.last_activity->load();
      if (now < last || now - last <= idle_ms) {
        ++it;
        continue;
      }
      it = table->erase(it);
    }
  }
}

// A new session's upstream socket: IPv4, bound to any port, connected to the resource.
asio::awaitable<Result<ip::udp::socket>> open_upstream(const HostedService& service,
                                                       const GatewayEnv& env) {
  const auto executor = co_await asio::this_coro::executor;
  ip::udp::socket socket(executor);
  error_code ec;
  socket.open(ip::udp::v4(), ec);
  if (!ec) close_on_exec(socket.native_handle());
  if (!ec) socket.bind(ip::udp::endpoint(ip::address_v4::any(), 0), ec);
  if (!ec) socket.non_blocking(true, ec);
  if (ec) {
    env.write_visitor_log(fmt::format(
        "[tarnwick] reverse proxy: failed to open upstream UDP socket: {}", ec.message()));
    co_return Error{ec.message()};
  }
  const auto connect_failed = [&](const std::string& error) {
    env.write_visitor_log(
        fmt::format("[tarnwick] reverse proxy: failed to connect upstream UDP socket to {}:{}: {}",
                    outside_text(service.resource_address), service.target_port, error));
    return Error{error};
  };
  auto addresses = co_await resolve_resource(resource_host(service.resource_address), env);
  if (!addresses) co_return connect_failed(addresses.error());
  error_code last = asio::error::host_not_found;
  for (const auto& address : *addresses) {
    socket.connect(ip::udp::endpoint(address, service.target_port), last);
    if (!last) co_return std::move(socket);
  }
  co_return connect_failed(last.message());
}

// A full relay, or a source address at its share, makes room for a new source as the
// process's connection table does: the least recently active session of the address goes,
// or of the address that holds the most sessions when the relay is full.
void make_room(SessionTable& table, const ip::udp::endpoint& source, std::int64_t service_id,
               const GatewayEnv& env) {
  std::string key, line;
  {
    std::lock_guard lock(table.mutex);
    const ip::address address = source.address();
    auto victim = table.sessions.end();
    if (table.of_address(address) >= kUdpSessionsPerAddress) {
      victim = table.oldest(&address);
      key = fmt::format("udp session cap per address {}", service_id);
      line = fmt::format(
          "[tarnwick] reverse proxy: raw UDP session cap per address ({}) reached for service {}, "
          "ending its oldest session for new source {}:{}",
          kUdpSessionsPerAddress, service_id, address.to_string(), source.port());
    } else if (table.sessions.size() >= kUdpSessionCap) {
      victim = table.oldest(nullptr);
      if (victim != table.sessions.end()) {
        key = fmt::format("udp session cap {}", service_id);
        line = fmt::format(
            "[tarnwick] reverse proxy: raw UDP session cap ({}) reached for service {}, ending "
            "the oldest session of {} for new source {}:{}",
            kUdpSessionCap, service_id, victim->first.address().to_string(), address.to_string(),
            source.port());
      }
    }
    if (victim == table.sessions.end()) return;
    table.erase(victim);
  }
  // Keyed without the source: every new source would otherwise be a line of its own.
  env.write_visitor_log(key, line);
}

asio::awaitable<void> run_udp_relay(HostedService service, std::uint16_t public_port,
                                    std::shared_ptr<SharedRules> rules,
                                    std::shared_ptr<const GatewayEnv> env) {
  const auto executor = co_await asio::this_coro::executor;
  const ip::udp::endpoint address(ip::address_v4::any(), public_port);
  auto service_socket = std::make_shared<ip::udp::socket>(executor);
  error_code ec;
  service_socket->open(ip::udp::v4(), ec);
  if (!ec) close_on_exec(service_socket->native_handle());
  if (!ec) service_socket->bind(address, ec);
  if (!ec) service_socket->non_blocking(true, ec);
  if (ec) {
    env->write_log(
        fmt::format("[tarnwick] reverse proxy: failed to bind raw UDP socket on {}:{}: {}",
                    address.address().to_string(), address.port(), ec.message()));
    co_return;
  }
  platform::enlarge_receive_buffer(service_socket->native_handle(), kServiceReceiveBuffer);
  const auto tasks = io_executor(executor);
  auto table = std::make_shared<SessionTable>();
  const runtime::Task reaper = runtime::Task::spawn(tasks, reap_idle_udp_sessions(table, env));
  // The reaper and the sessions end with the relay, however it ends.
  struct EndWithRelay {
    const runtime::Task& reaper;
    SessionTable& table;
    ~EndWithRelay() {
      reaper.abort();
      table.abort_all();
    }
  } end_with_relay{reaper, *table};

  std::vector<std::uint8_t> buffer(kDatagramBuffer);
  std::size_t in_a_row = 0;
  for (;;) {
    ip::udp::endpoint source;
    error_code error;
    const std::size_t n = service_socket->receive_from(asio::buffer(buffer), source, 0, error);
    if (error == asio::error::would_block) {
      in_a_row = 0;
      auto [wait_error] = co_await service_socket->async_wait(ip::udp::socket::wait_read, kNoThrow);
      if (wait_error == asio::error::operation_aborted) co_return;
      if (!wait_error) continue;
      error = wait_error;
    }
    co_await take_datagram_turns(in_a_row);
    if (error) {
      env->write_visitor_log(
          fmt::format("[tarnwick] reverse proxy: raw UDP recv error: {}", error.message()));
      continue;
    }
    int upstream_fd = -1;
    std::shared_ptr<ip::udp::socket> upstream;
    {
      std::lock_guard lock(table->mutex);
      auto it = table->sessions.find(source);
      // A session whose task has ended (its upstream socket failed) makes way for a new one.
      if (it != table->sessions.end() && it->second.task.finished()) {
        table->erase(it);
        it = table->sessions.end();
      }
      if (it != table->sessions.end()) {
        it->second.last_activity->store(unix_now_millis());
        upstream = it->second.upstream;
      }
    }
    if (!upstream) {
      if (check_service_access(*rules->current(), source.address()) == Access::refused) continue;
      make_room(*table, source, service.id, *env);
      auto ticket = env->connection_table().admit(source.address(), kSessionDescriptors);
      if (!ticket) {
        const ConnectionCaps caps = env->connection_table().caps();
        env->write_visitor_log(
            fmt::format("udp descriptor limit {}", service.id),
            fmt::format("[tarnwick] reverse proxy: connection limit reached ({} descriptors in "
                        "all, {} per address) - dropping new UDP source {}:{} for service {}",
                        caps.descriptors, caps.per_source, source.address().to_string(),
                        source.port(), service.id));
        continue;
      }
      auto opened = co_await open_upstream(service, *env);
      if (!opened) continue;
      upstream = std::make_shared<ip::udp::socket>(std::move(*opened));
      auto last_activity = std::make_shared<std::atomic<std::uint64_t>>(unix_now_millis());
      runtime::Task task = runtime::Task::spawn(
          tasks, relay_udp_upstream_to_client(service_socket, upstream, last_activity, source));
      ConnectionTable::TaskSlot slot = ticket->task_slot();
      std::uint64_t number = 0;
      {
        std::lock_guard lock(table->mutex);
        number = ++table->numbered;
        table->add(source, UdpSession{upstream, last_activity, task, std::move(*ticket), number});
      }
      // In the table first: a session pushed out of the process's table leaves this one.
      slot.attach(std::move(task), [weak = std::weak_ptr<SessionTable>(table), source, number] {
        if (auto sessions = weak.lock()) sessions->forget(source, number);
      });
    }
    upstream_fd = upstream->native_handle();
    send_datagram(upstream_fd, {buffer.data(), n}, nullptr);
  }
}

}  // namespace

std::uint64_t unix_now_millis() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

asio::awaitable<void> run_raw_relay(HostedService service, std::uint16_t public_port,
                                    std::shared_ptr<SharedRules> rules,
                                    std::shared_ptr<const GatewayEnv> env) {
  if (service.mode == "tcp") {
    co_await run_tcp_relay(std::move(service), public_port, std::move(rules), std::move(env));
  } else if (service.mode == "udp") {
    co_await run_udp_relay(std::move(service), public_port, std::move(rules), std::move(env));
  } else {
    env->write_log(fmt::format(
        "[tarnwick] reverse proxy: raw_relay given unexpected mode {} for service {}, ignoring",
        outside_text(service.mode), service.id));
  }
}

}  // namespace tarnwick_core::reverse_proxy
