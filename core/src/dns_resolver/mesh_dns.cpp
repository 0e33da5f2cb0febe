#include "dns_resolver/mesh_dns.hpp"

#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "config/log.hpp"
#include "dataplane/log_limiter.hpp"
#include "runtime/close_on_exec.hpp"

namespace tarnwick_core::dns_resolver {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;
using ip::udp;

namespace {

// Lines a stranger's datagrams can cause go through the limiter the data plane's receive
// path uses: keyed by the source's network and the kind, a fixed table, a fixed number of
// lines a minute in all.
enum class LogKind : std::uint8_t {
  malformed,
  build_failed,
  send_failed,
  no_answer,
  too_many,
  receive_failed,
  outside_mesh,
};

// What the receive loop and the forwarder's receive tasks share.
struct Shared {
  std::shared_ptr<udp::socket> socket;
  runtime::Clock* clock = nullptr;
  std::function<void(std::string_view)> log;
  std::mutex limiter_mutex;              // the receive loop and the forwarder both log
  dataplane::SourceLogLimiter limiter;   // under limiter_mutex
  std::shared_ptr<Forwarder> forwarder;  // none when its sockets could not be opened

  // Held for each send and for the close, so no task sends on a closed socket.
  std::mutex send_mutex;
  bool closed = false;  // under send_mutex

  // The line is only made when it is logged: a flood costs no formatting. `source` is none
  // for a line that names no sender.
  template <class MakeLine>
  void limited_log(const std::optional<ip::address_v4>& source, LogKind kind, MakeLine make_line) {
    dataplane::LogVerdict verdict;
    std::optional<std::uint64_t> held;
    {
      const std::lock_guard lock(limiter_mutex);
      const auto now = clock->now();
      std::optional<ip::address> from;
      if (source) from = ip::address(*source);
      verdict = limiter.should_log(from, static_cast<std::uint8_t>(kind), now);
      held = limiter.take_shared_report(now);
    }
    if (held) {
      log_line_to(log, fmt::format("[tarnwick] dns_resolver: {} more log line(s) about incoming "
                                   "queries held back in the last minute",
                                   *held));
    }
    if (!verdict.log) return;
    log_line_to(log, make_line() + dataplane::suppressed_suffix(verdict.suppressed));
  }

  // The resolver has stopped: queries still being forwarded are answered no more, and the
  // address and port are free for the next run at once.
  void close() {
    if (forwarder) forwarder->close();
    std::lock_guard lock(send_mutex);
    closed = true;
    boost::system::error_code ignored;
    socket->close(ignored);
  }
};

// Closes the shared socket when the receive loop ends, however it ends.
struct CloseOnExit {
  std::shared_ptr<Shared> shared;
  ~CloseOnExit() { shared->close(); }
};

std::string endpoint_text(const udp::endpoint& endpoint) {
  return dataplane::endpoint_text(endpoint);
}

std::string server_list(const std::vector<ip::address_v4>& servers) {
  std::string text = "[";
  for (std::size_t i = 0; i < servers.size(); ++i) {
    if (i > 0) text += ", ";
    text += servers[i].to_string();
  }
  return text + "]";
}

// Sends on the resolver's socket from any task: one sendto on the descriptor, which the
// kernel serialises, so the forwarder needs no lock of the receive loop's.
void send_reply(Shared& shared, std::span<const std::uint8_t> bytes, const udp::endpoint& to) {
  boost::system::error_code ec;
  {
    std::lock_guard lock(shared.send_mutex);
    if (shared.closed) return;
    shared.socket->send_to(asio::buffer(bytes.data(), bytes.size()), to, 0, ec);
  }
  if (ec) {
    shared.limited_log(to.address().to_v4(), LogKind::send_failed, [&] {
      return fmt::format("[tarnwick] dns_resolver: send_to {} failed: {}", endpoint_text(to),
                         ec.message());
    });
  }
}

void send_servfail(Shared& shared, std::span<const std::uint8_t> query_bytes,
                   const udp::endpoint& client) {
  Query query;
  if (parse_query(query_bytes, query) || query.question_count == 0) return;
  ReplyBuffer buffer;
  const BuiltReply built = build_reply(query, Rcode::servfail, std::nullopt, buffer);
  if (!built.error.empty()) return;
  send_reply(shared, std::span(buffer.data(), built.size), client);
}

}  // namespace

QueryOutcome answer_query(std::span<const std::uint8_t> datagram, const MeshNames& names,
                          const DnsState& dns, QueryScratch& scratch) {
  using Kind = QueryOutcome::Kind;
  QueryOutcome outcome;
  // More than one question: no resolver answers those, and reading the rest of the message
  // would only cost work for nothing.
  if (datagram.size() >= kHeaderSize) {
    const auto flags = static_cast<std::uint16_t>((datagram[2] << 8) | datagram[3]);
    const auto questions = static_cast<std::uint16_t>((datagram[4] << 8) | datagram[5]);
    if ((flags & kFlagResponse) == 0 && questions > 1) {
      const auto id = static_cast<std::uint16_t>((datagram[0] << 8) | datagram[1]);
      outcome.reply = std::span(scratch.reply.data(), build_format_error(id, scratch.reply));
      return outcome;
    }
  }
  if (auto error = parse_query(datagram, scratch.query)) {
    outcome.kind = Kind::malformed;
    outcome.error = *error;
    return outcome;
  }
  if (scratch.query.question_count == 0) {
    outcome.kind = Kind::no_question;
    return outcome;
  }
  // Answering a reply would let one forged datagram (source: another resolver's port 53)
  // start two resolvers answering each other without end.
  if ((scratch.query.flags & kFlagResponse) != 0) {
    outcome.kind = Kind::response;
    return outcome;
  }
  lookup_key(scratch.query.name, scratch.key);
  outcome.decision = decide(scratch.key, scratch.query.qtype, names, dns);
  if (outcome.decision.kind == Decision::Kind::forward) {
    outcome.kind = Kind::forward;
    return outcome;
  }
  const BuiltReply built = reply_for(scratch.query, outcome.decision, scratch.reply);
  if (!built.error.empty()) {
    outcome.kind = Kind::build_failed;
    outcome.error = built.error;
    return outcome;
  }
  outcome.reply = std::span(scratch.reply.data(), built.size);
  return outcome;
}

bool MeshSources::admits(int ingress, const ip::address_v4& source) const {
  if (ingress == 0) return false;
  if (ingress == loopback_index) return true;
  return ingress == tunnel_index && mesh_prefix && mesh_prefix->contains(ip::address(source));
}

namespace {

constexpr int kOn = 1;

asio::awaitable<std::shared_ptr<udp::socket>> bind_resolver_socket(const MeshDnsInputs& in,
                                                                   runtime::Clock& clock) {
  const auto executor = co_await asio::this_coro::executor;
  const udp::endpoint at(in.address, in.port);
  const runtime::Instant first = clock.now();
  bool retried = false;
  while (true) {
    auto socket = std::make_shared<udp::socket>(executor);
    boost::system::error_code ec;
    runtime::open_close_on_exec(*socket, udp::v4(), ec);
    if (!ec) socket->bind(at, ec);
    if (!ec) socket->non_blocking(true, ec);
    // The device each query came in on, to tell the mesh's queries from a neighbour's.
    if (!ec &&
        ::setsockopt(socket->native_handle(), IPPROTO_IP, IP_PKTINFO, &kOn, sizeof kOn) != 0) {
      ec = boost::system::error_code(errno, boost::system::system_category());
    }
    const auto waited = clock.now() - first;
    if (!ec) {
      if (retried) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(waited).count();
        log_line_to(in.log, fmt::format("[tarnwick] dns_resolver: {} became available after {} ms",
                                        in.address.to_string(), ms));
      }
      log_line_to(in.log, fmt::format("[tarnwick] dns_resolver: listening on {}:{}",
                                      in.address.to_string(), in.port));
      co_return socket;
    }
    if (ec.value() != EADDRNOTAVAIL || waited >= kBindRetryFor) {
      log_line_to(in.log,
                  fmt::format("[tarnwick] dns_resolver: failed to bind {}:{} - mesh DNS will not "
                              "work this session: {}",
                              in.address.to_string(), in.port, ec.message()));
      co_return nullptr;
    }
    retried = true;
    co_await clock.sleep_for(kBindRetryEvery);
  }
}

}  // namespace

asio::awaitable<void> run_mesh_dns(MeshDnsInputs in) {
  runtime::Clock& clock = in.clock ? *in.clock : runtime::system_clock();
  auto socket = co_await bind_resolver_socket(in, clock);
  if (!socket) co_return;
  auto shared = std::make_shared<Shared>();
  shared->socket = socket;
  shared->clock = &clock;
  shared->log = in.log;
  const CloseOnExit closer{shared};
  const auto executor = co_await asio::this_coro::executor;
  {
    Forwarder::Inputs forwarding;
    forwarding.executor = executor;
    forwarding.upstream_port = in.upstream_port;
    forwarding.receive_buffer_size = kReceiveBufferSize;
    const std::weak_ptr<Shared> weak = shared;
    forwarding.deliver = [weak](std::span<const std::uint8_t> reply, const udp::endpoint& client) {
      if (auto alive = weak.lock()) send_reply(*alive, reply, client);
    };
    forwarding.gave_up = [weak](std::span<const std::uint8_t> query,
                                const std::vector<ip::address_v4>& servers,
                                const udp::endpoint& client) {
      auto alive = weak.lock();
      if (!alive) return;
      alive->limited_log(client.address().to_v4(), LogKind::no_answer, [&] {
        return fmt::format("[tarnwick] dns_resolver: no answer from {} - SERVFAIL to {}",
                           server_list(servers), endpoint_text(client));
      });
      send_servfail(*alive, query, client);
    };
    std::string error;
    shared->forwarder = Forwarder::open(std::move(forwarding), error);
    if (!shared->forwarder) {
      log_line_to(in.log, fmt::format("[tarnwick] dns_resolver: failed to open the sockets for "
                                      "forwarding - forwarded names will fail: {}",
                                      error));
    }
  }
  if (in.on_listening) in.on_listening();

  MeshSources sources;
  sources.loopback_index = static_cast<int>(::if_nametoindex("lo"));
  if (!in.tunnel_device.empty()) {
    sources.tunnel_index = static_cast<int>(::if_nametoindex(in.tunnel_device.c_str()));
  }
  sources.mesh_prefix = in.mesh_prefix;

  std::vector<std::uint8_t> buffer(kReceiveBufferSize);
  QueryScratch scratch;
  const int fd = socket->native_handle();
  // On the heap: a coroutine frame does not keep a local's alignment, and the kernel's
  // control headers need theirs.
  std::vector<std::uint64_t> control((CMSG_SPACE(sizeof(in_pktinfo)) + 7) / 8);
  while (true) {
    sockaddr_in from{};
    iovec data{buffer.data(), buffer.size()};
    msghdr message{};
    message.msg_name = &from;
    message.msg_namelen = sizeof from;
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control.data();
    message.msg_controllen = control.size() * sizeof(std::uint64_t);
    // MSG_TRUNC makes the kernel say how long a datagram was that did not fit.
    const ssize_t received = ::recvmsg(fd, &message, MSG_TRUNC | MSG_DONTWAIT);
    if (received < 0) {
      const int error = errno;
      if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) {
        co_await socket->async_wait(udp::socket::wait_read, asio::use_awaitable);
        continue;
      }
      shared->limited_log(std::nullopt, LogKind::receive_failed, [&] {
        return fmt::format("[tarnwick] dns_resolver: recv_from failed: {}",
                           std::error_code(error, std::generic_category()).message());
      });
      co_await socket->async_wait(udp::socket::wait_read, asio::use_awaitable);
      continue;
    }
    const udp::endpoint source(ip::address_v4(ntohl(from.sin_addr.s_addr)), ntohs(from.sin_port));
    int ingress = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
        in_pktinfo info{};
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        ingress = info.ipi_ifindex;
      }
    }
    if (!sources.admits(ingress, source.address().to_v4())) {
      shared->limited_log(source.address().to_v4(), LogKind::outside_mesh, [&] {
        return fmt::format(
            "[tarnwick] dns_resolver: ignoring queries from {} - not a device of the mesh",
            endpoint_text(source));
      });
      continue;
    }
    if (static_cast<std::size_t>(received) > buffer.size()) {
      shared->limited_log(source.address().to_v4(), LogKind::malformed, [&] {
        return fmt::format(
            "[tarnwick] dns_resolver: dropping malformed packet from {}: datagram of {} "
            "bytes is longer than {}",
            endpoint_text(source), received, buffer.size());
      });
      continue;
    }
    const std::span<const std::uint8_t> datagram(buffer.data(), static_cast<std::size_t>(received));

    QueryOutcome outcome;
    {
      // Both read locks are let go before anything is sent or spawned.
      auto names_guard = in.names->lock.try_read();
      if (!names_guard) names_guard = co_await in.names->lock.read();
      auto dns_guard = in.dns->lock.try_read();
      if (!dns_guard) dns_guard = co_await in.dns->lock.read();
      outcome = answer_query(datagram, in.names->value, in.dns->value, scratch);
    }
    using Kind = QueryOutcome::Kind;
    if (outcome.kind == Kind::no_question || outcome.kind == Kind::response) continue;
    if (outcome.kind == Kind::malformed) {
      shared->limited_log(source.address().to_v4(), LogKind::malformed, [&] {
        return fmt::format("[tarnwick] dns_resolver: dropping malformed packet from {}: {}",
                           endpoint_text(source), outcome.error);
      });
      continue;
    }
    if (outcome.kind == Kind::build_failed) {
      shared->limited_log(source.address().to_v4(), LogKind::build_failed, [&] {
        return fmt::format("[tarnwick] dns_resolver: failed to build reply bytes: {}",
                           outcome.error);
      });
      continue;
    }
    if (outcome.kind == Kind::forward) {
      if (!shared->forwarder) {
        send_servfail(*shared, datagram, source);
        continue;
      }
      const std::size_t question_size = scratch.query.name_wire.size() + 4;
      if (!shared->forwarder->forward_dns_query(datagram, question_size,
                                                std::move(outcome.decision.servers), source)) {
        shared->limited_log(source.address().to_v4(), LogKind::too_many, [&] {
          return fmt::format(
              "[tarnwick] dns_resolver: {} queries are already being forwarded - dropping the "
              "query from {}",
              kMaxForwards, endpoint_text(source));
        });
      }
      continue;
    }
    send_reply(*shared, outcome.reply, source);
  }
}

}  // namespace tarnwick_core::dns_resolver
