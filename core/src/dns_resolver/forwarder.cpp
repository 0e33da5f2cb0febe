/*
 * Relays client queries to upstream servers and matches the answers back to the clients. A query
 * occupies one slot of a fixed pool from forward_dns_query until an accepted reply, the last
 * server's silence or close() releases it. Its upstream id leads from a received datagram back to
 * the slot, and its timer leads to the next server. Sends, receive tasks and timers meet under
 * mutex_, which guards the slots, the id maps and the free list. The deliver and gave_up callbacks
 * run after the lock is let go.
 */
#include "dns_resolver/forwarder.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include <boost/asio/use_awaitable.hpp>

#include "crypto/random.hpp"
#include "runtime/close_on_exec.hpp"

namespace tarnwick_core::dns_resolver {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;
using ip::udp;

namespace {

constexpr std::size_t kHeader = 12;
constexpr std::uint8_t kResponseBit = 0x80;
// Slot 0 is stored as 1, so that 0 can mean an unused id.
constexpr std::uint16_t kNoSlot = 0;  // the id maps hold slot + 1

std::uint16_t read_id(std::span<const std::uint8_t> bytes) {
  return static_cast<std::uint16_t>((bytes[0] << 8) | bytes[1]);
}

void write_id(std::span<std::uint8_t> bytes, std::uint16_t id) {
  bytes[0] = static_cast<std::uint8_t>(id >> 8);
  bytes[1] = static_cast<std::uint8_t>(id & 0xFF);
}

}  // namespace

// One upstream socket with a table indexed directly by id: 65536 entries of two bytes, 128 KiB a
// socket.
struct Forwarder::Upstream {
  explicit Upstream(const asio::any_io_executor& executor) : socket(executor) {}
  udp::socket socket;
  // Which slot waits for each id on this socket (slot + 1; kNoSlot: none).
  std::vector<std::uint16_t> slot_of_id = std::vector<std::uint16_t>(65536, kNoSlot);
};

// One slot of the pool, reused for query after query. Its fields mean something only while in_use
// is set, except attempt, which keeps counting across uses.
struct Forwarder::Pending {
  explicit Pending(const asio::any_io_executor& executor) : timer(executor) {}
  bool in_use = false;
  std::uint64_t attempt = 0;  // counts every send, so a stale wait knows it is stale
  std::size_t socket = 0;
  std::uint16_t upstream_id = 0;
  std::uint16_t client_id = 0;
  udp::endpoint client;
  udp::endpoint server;  // the one asked now
  std::vector<ip::address_v4> servers;
  std::size_t next_server = 0;
  std::size_t question_size = 0;
  std::vector<std::uint8_t> query;  // with the upstream id in
  asio::steady_timer timer;
};

Forwarder::Forwarder(Key, Inputs inputs) : in_(std::move(inputs)) {}

Forwarder::~Forwarder() {
  boost::system::error_code ignored;
  for (auto& upstream : upstream_) upstream.socket.close(ignored);
}

std::shared_ptr<Forwarder> Forwarder::open(Inputs inputs, std::string& error) {
  auto self = std::make_shared<Forwarder>(Key{}, std::move(inputs));
  const auto& executor = self->in_.executor;
  self->upstream_.reserve(kUpstreamSockets);
  for (std::size_t i = 0; i < kUpstreamSockets; ++i) {
    Upstream& upstream = self->upstream_.emplace_back(executor);
    boost::system::error_code ec;
    runtime::open_close_on_exec(upstream.socket, udp::v4(), ec);
    // Port 0 lets the kernel pick a source port for each socket.
    if (!ec) upstream.socket.bind(udp::endpoint(ip::address_v4::any(), 0), ec);
    if (!ec) upstream.socket.non_blocking(true, ec);
    if (ec) {
      error = ec.message();
      return nullptr;
    }
  }
  self->pending_.reserve(kMaxForwards);
  self->free_.reserve(kMaxForwards);
  for (std::size_t i = 0; i < kMaxForwards; ++i) {
    self->pending_.emplace_back(executor);
    // Filled from the highest slot down, because slots are taken from the back: slot 0 goes out
    // first.
    self->free_.push_back(kMaxForwards - 1 - i);
  }
  for (std::size_t i = 0; i < kUpstreamSockets; ++i) {
    // The lambda captures nothing and takes its state as parameters, which are copied into the
    // coroutine frame. Captures would live in the lambda object, which is gone after this loop
    // turn. The shared_ptr in the frame keeps the forwarder alive, so close() has to abort the
    // tasks before it can be destroyed.
    auto receive = [](std::shared_ptr<Forwarder> forwarder,
                      std::size_t index) -> asio::awaitable<void> {
      udp::socket& socket = forwarder->upstream_[index].socket;
      std::vector<std::uint8_t> buffer(forwarder->in_.receive_buffer_size);
      for (;;) {
        sockaddr_in from{};
        socklen_t from_size = sizeof from;
        // Reads until the socket is empty and only then waits. MSG_TRUNC returns the datagram's
        // full length, so one that did not fit shows up as larger than the buffer and is skipped
        // below.
        const ssize_t n =
            ::recvfrom(socket.native_handle(), buffer.data(), buffer.size(),
                       MSG_DONTWAIT | MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &from_size);
        if (n < 0) {
          if (errno == EINTR) continue;
          // Any other error (a refused port's ICMP, say) is the socket's to report once; the
          // next wait clears it.
          co_await socket.async_wait(udp::socket::wait_read, asio::use_awaitable);
          continue;
        }
        const auto size = static_cast<std::size_t>(n);
        if (size > buffer.size() || from.sin_family != AF_INET) continue;
        const udp::endpoint source(ip::address_v4(ntohl(from.sin_addr.s_addr)),
                                   ntohs(from.sin_port));
        forwarder->on_datagram(index, std::span(buffer.data(), size), source);
      }
    };
    self->receivers_.push_back(runtime::Task::spawn(executor, receive(self, i)));
  }
  return self;
}

void Forwarder::close() {
  std::vector<runtime::Task> receivers;
  {
    const std::lock_guard lock(mutex_);
    closed_ = true;
    for (std::size_t slot = 0; slot < pending_.size(); ++slot) {
      if (pending_[slot].in_use) release(slot);
    }
    // The tasks are taken out under the lock but aborted after it, so abort() never runs with
    // mutex_ held. A second close() finds an empty list.
    receivers.swap(receivers_);
  }
  for (const auto& task : receivers) task.abort();
}

std::size_t Forwarder::in_flight() const {
  const std::lock_guard lock(mutex_);
  return kMaxForwards - free_.size();
}

// Needs mutex_ held. Random ids are fetched 64 at a time and used from the back. The loop ends
// because at most 1024 of the 65536 ids can be taken.
std::uint16_t Forwarder::draw_id(std::size_t socket) {
  const auto& used = upstream_[socket].slot_of_id;
  for (;;) {
    if (ids_left_ == 0) {
      crypto::random_bytes(std::span(reinterpret_cast<std::uint8_t*>(ids_.data()), sizeof ids_));
      ids_left_ = ids_.size();
    }
    const std::uint16_t id = ids_[--ids_left_];
    if (used[id] == kNoSlot) return id;
  }
}

bool Forwarder::forward_dns_query(std::span<const std::uint8_t> query, std::size_t question_size,
                                  std::vector<ip::address_v4> servers,
                                  const udp::endpoint& client) {
  // on_datagram compares this many bytes of the stored query, so a shorter one must not get a
  // slot.
  if (query.size() < kHeader + question_size) return false;
  // Set only when every send failed. It carries the servers out of the locked block, because
  // gave_up must not run under mutex_: a callback that came back into the forwarder would
  // deadlock.
  std::optional<std::vector<ip::address_v4>> none_answered;
  {
    const std::lock_guard lock(mutex_);
    if (closed_ || free_.empty()) return false;
    const std::size_t slot = free_.back();
    free_.pop_back();
    Pending& p = pending_[slot];
    p.in_use = true;
    p.socket = next_socket_;
    // Sockets take turns, which spreads the ids in use over all of them.
    next_socket_ = (next_socket_ + 1) % upstream_.size();
    p.client_id = read_id(query);
    p.upstream_id = draw_id(p.socket);
    upstream_[p.socket].slot_of_id[p.upstream_id] = static_cast<std::uint16_t>(slot + 1);
    p.client = client;
    p.servers = std::move(servers);
    p.next_server = 0;
    p.question_size = question_size;
    p.query.assign(query.begin(), query.end());
    write_id(p.query, p.upstream_id);
    if (!send_next(slot)) {
      // Moved out before release(), which clears the slot's server list.
      none_answered = std::move(p.servers);
      release(slot);
    }
  }
  // No server took it at all: given up at once, as after a silence.
  if (none_answered) in_.gave_up(query, *none_answered, client);
  return true;
}

bool Forwarder::send_next(std::size_t slot) {
  Pending& p = pending_[slot];
  const int fd = upstream_[p.socket].socket.native_handle();
  while (p.next_server < p.servers.size()) {
    // The index moves on before the send, so no entry is tried twice. With three servers, if the
    // first send fails and the second works, next_server is 2 and a silence leads to the third.
    const udp::endpoint server(p.servers[p.next_server++], in_.upstream_port);
    const ssize_t sent = ::sendto(fd, p.query.data(), p.query.size(), MSG_DONTWAIT, server.data(),
                                  static_cast<socklen_t>(server.size()));
    if (sent < 0) continue;
    p.server = server;
    // The new number makes any earlier wait stale. Re-arming the timer cancels a pending wait, but
    // not a handler already queued with success; that one is caught by comparing attempts.
    const std::uint64_t attempt = ++p.attempt;
    p.timer.expires_after(kUpstreamWait);
    // Holds only a weak reference, so a pending wait does not keep the forwarder alive.
    p.timer.async_wait([weak = weak_from_this(), slot, attempt](boost::system::error_code ec) {
      if (ec) return;
      if (auto self = weak.lock()) self->on_wait_over(slot, attempt);
    });
    return true;
  }
  return false;
}

// Needs mutex_ held and a slot in use; a second call would put the slot on the free list twice.
// The attempt count goes up here as well, so a queued wait cannot act on the slot's next query.
void Forwarder::release(std::size_t slot) {
  Pending& p = pending_[slot];
  upstream_[p.socket].slot_of_id[p.upstream_id] = kNoSlot;
  p.in_use = false;
  ++p.attempt;
  p.timer.cancel();
  p.servers.clear();
  free_.push_back(slot);
}

void Forwarder::on_wait_over(std::size_t slot, std::uint64_t attempt) {
  std::vector<std::uint8_t> query;
  std::vector<ip::address_v4> servers;
  udp::endpoint client;
  {
    const std::lock_guard lock(mutex_);
    Pending& p = pending_[slot];
    // The slot may have been answered, or answered and reused, between the timer firing and this
    // lock.
    if (closed_ || !p.in_use || p.attempt != attempt) return;
    if (send_next(slot)) return;
    // Everything gave_up needs is copied or moved out before the slot is released, since another
    // query may take it as soon as the lock is gone. The client's id goes back in, so the callback
    // sees the bytes as they came.
    query = p.query;
    write_id(query, p.client_id);
    servers = std::move(p.servers);
    client = p.client;
    release(slot);
  }
  in_.gave_up(query, servers, client);
}

void Forwarder::on_datagram(std::size_t socket, std::span<std::uint8_t> datagram,
                            const udp::endpoint& from) {
  // Ensures the id and flag bytes can be read, and drops anything that is not a response.
  if (datagram.size() < kHeader || (datagram[2] & kResponseBit) == 0) return;
  udp::endpoint client;
  {
    const std::lock_guard lock(mutex_);
    if (closed_) return;
    const std::uint16_t mapped = upstream_[socket].slot_of_id[read_id(datagram)];
    if (mapped == kNoSlot) return;
    const std::size_t slot = mapped - 1u;
    Pending& p = pending_[slot];
    // Only the server asked last counts: once the query has moved on, a late answer from an
    // earlier one is dropped.
    if (from != p.server) return;
    const std::size_t end = kHeader + p.question_size;
    // The question must come back byte for byte, letter case included. The length test comes first
    // so the comparison stays inside the datagram.
    if (datagram.size() < end ||
        !std::equal(datagram.begin() + kHeader, datagram.begin() + static_cast<long>(end),
                    p.query.begin() + kHeader)) {
      return;
    }
    // Rewritten in place in the receive task's buffer, which deliver then reads before the next
    // receive.
    write_id(datagram, p.client_id);
    client = p.client;
    // Freeing the id before delivery means a duplicate of this reply finds no slot and is dropped.
    release(slot);
  }
  in_.deliver(datagram, client);
}

}  // namespace tarnwick_core::dns_resolver
