#include "dataplane/outbound.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include <condition_variable>
#include <mutex>

#include "config/log.hpp"
#include "dataplane/log_limiter.hpp"
#include "wireguard/messages.hpp"

namespace tarnwick_core::dataplane {

namespace asio = boost::asio;
namespace ih = ip_headers;
using asio::ip::udp;
using wireguard::SessionResult;

std::string_view send_path_text(SendPath path) {
  switch (path) {
    case SendPath::direct:
      return "direct";
    case SendPath::failed:
      return "failed";
    case SendPath::via_relay:
      return "via relay";
    case SendPath::relay_unavailable:
      return "dropped - relay unavailable";
  }
  return "failed";
}

std::string_view sent_message_name(std::span<const std::uint8_t> datagram) {
  if (datagram.size() < 4) return "datagram";
  switch (wireguard::load_le32(datagram.data())) {
    case wireguard::kTypeInitiation:
      return "handshake initiation";
    case wireguard::kTypeResponse:
      return "handshake response";
    case wireguard::kTypeCookieReply:
      return "cookie reply";
    case wireguard::kTypeData:
      return datagram.size() == wireguard::kDataMinSize ? "keepalive" : "data packet";
    default:
      return "datagram";
  }
}

namespace {

// Send failures follow every outbound packet while the underlay is down (a hundred lines a
// second for one ping flood): one line a minute per error text, the next telling how many
// were held back. Keyed by the error, not the endpoint: a node with thousands of peers would
// otherwise still write thousands.
void report_send_failure(const udp::endpoint& endpoint, const std::string& error) {
  static LogLimiter<std::string> lines;
  const LogVerdict verdict = lines.should_log(error, std::chrono::steady_clock::now());
  if (!verdict.log) return;
  log_line("[tarnwick] failed to send to {}: {}{}", endpoint_text(endpoint), error,
           suppressed_suffix(verdict.suppressed));
}

// The relay's drops come per packet too while it is away.
void report_relay_drop(const PeerKey& key, bool connected) {
  static LogLimiter<bool> lines;
  const LogVerdict verdict = lines.should_log(connected, std::chrono::steady_clock::now());
  if (!verdict.log) return;
  log_line("[tarnwick] relay: dropped an outbound packet for {}... (relay {}){}", short_key(key),
           connected ? "queue full" : "NOT CONNECTED", suppressed_suffix(verdict.suppressed));
}

// Echo request and reply types of ICMP and ICMPv6.
constexpr std::uint8_t kIcmpEchoReply = 0;
constexpr std::uint8_t kIcmpEchoRequest = 8;
constexpr std::uint8_t kIcmpV6EchoRequest = 128;
constexpr std::uint8_t kIcmpV6EchoReply = 129;

// The flow key of `packet` with ports read from TCP/UDP or from an ICMP echo of `echo_type`
// (`echo_type_v6` for ICMPv6), the sides kept as in the packet.
std::optional<FlowKey> flow_key(ih::Packet packet, std::uint8_t echo_type,
                                std::uint8_t echo_type_v6) {
  const auto info = ih::ip_flow_info(packet);
  if (!info) return std::nullopt;
  const ih::TransportHeader header{info->protocol, info->offset};
  FlowKey key{info->source, 0, info->destination, 0, info->protocol};
  if (info->protocol == ih::kProtoTcp || info->protocol == ih::kProtoUdp) {
    const auto ports = ih::transport_ports(packet, header);
    if (!ports) return std::nullopt;
    key.source_port = ports->source;
    key.destination_port = ports->destination;
    return key;
  }
  if (info->protocol == ih::kProtoIcmp || info->protocol == ih::kProtoIcmpV6) {
    const auto identifier = ih::icmp_identifier(packet, header);
    const auto type = ih::icmp_type(packet, header);
    const std::uint8_t wanted = info->protocol == ih::kProtoIcmp ? echo_type : echo_type_v6;
    if (!identifier || !type || *type != wanted) return std::nullopt;
    key.source_port = *identifier;
    return key;
  }
  return std::nullopt;
}

}  // namespace

std::optional<FlowKey> outbound_flow_key(ih::Packet packet) {
  return flow_key(packet, kIcmpEchoRequest, kIcmpV6EchoRequest);
}

std::optional<FlowKey> reply_flow_key(ih::Packet packet) {
  auto key = flow_key(packet, kIcmpEchoReply, kIcmpV6EchoReply);
  if (!key) return std::nullopt;
  std::swap(key->source, key->destination);
  if (key->protocol == ih::kProtoTcp || key->protocol == ih::kProtoUdp) {
    std::swap(key->source_port, key->destination_port);
  }
  // An echo reply carries the identifier of the request: it stays the source port.
  return key;
}

bool record_flow(PeerCells& cells, const FlowKey& key, Instant now) {
  std::lock_guard lock(cells.outbound_flows_mutex);
  auto& flows = cells.outbound_flows;
  if (auto it = flows.find(key); it != flows.end()) {
    it->second = now;
    return true;
  }
  if (flows.size() >= kMaxOutboundFlows) {
    std::erase_if(flows, [&](const auto& item) {
      return std::chrono::duration_cast<std::chrono::seconds>(now - item.second) >= kFlowLifetime;
    });
    if (flows.size() >= kMaxOutboundFlows) return false;
  }
  flows.emplace(key, now);
  return true;
}

namespace {

// On the relay, or detouring over it while the direct path is in doubt.
bool takes_relay(const PeerCells& cells, const PeerTable& relay) {
  return cells.on_relay.load(std::memory_order_relaxed) ||
         (cells.path_in_doubt.load(std::memory_order_relaxed) &&
          relay.relay_connected.load(std::memory_order_relaxed));
}

}  // namespace

asio::awaitable<SendPath> send_to_peer(const udp::endpoint& endpoint,
                                       peer_socket::PeerSockets& sockets, PeerTable& relay,
                                       const PeerState& peer,
                                       std::span<const std::uint8_t> datagram, const PeerKey& key) {
  if (takes_relay(*peer.cells, relay)) {
    RelayOutboxItem item{key, std::vector<std::uint8_t>(datagram.begin(), datagram.end())};
    if (relay.relay_outbox.try_push(std::move(item))) co_return SendPath::via_relay;
    report_relay_drop(key, relay.relay_connected.load());
    co_return SendPath::relay_unavailable;
  }
  const auto sent = co_await peer_socket::send_on_peer_socket(sockets, endpoint, datagram);
  if (sent) co_return SendPath::direct;
  report_send_failure(endpoint, sent.error());
  co_return SendPath::failed;
}

asio::awaitable<SendPath> send_batch_to_peer(
    const udp::endpoint& endpoint, peer_socket::PeerSockets& sockets, PeerTable& relay,
    const PeerState& peer, std::span<const std::span<const std::uint8_t>> datagrams,
    const PeerKey& key) {
  if (takes_relay(*peer.cells, relay)) {
    SendPath path = SendPath::via_relay;
    for (const auto& datagram : datagrams) {
      path = co_await send_to_peer(endpoint, sockets, relay, peer, datagram, key);
    }
    co_return path;
  }
  const auto sent = co_await peer_socket::send_batch_on_peer_socket(sockets, endpoint, datagrams);
  if (sent) co_return SendPath::direct;
  report_send_failure(endpoint, sent.error());
  co_return SendPath::failed;
}

namespace {

// The datagrams the TUN reader has encapsulated for one peer and endpoint and not yet sent:
// the packets of one large segment the host passed in one piece go out together. Their seals
// wait here too and run just before the batch is sent, in the order the session numbered
// them: on the reader (with the crypto workers' help) or, in the send pipeline, on a worker.
class OutboundBatch {
 public:
  static constexpr std::size_t kCapacity = 64;
  static constexpr std::size_t kSlotSize = 2048;

  bool empty() const { return count_ == 0; }
  bool full() const { return count_ == kCapacity; }
  bool holds(const PeerKey& key) const { return count_ > 0 && key_ == key; }
  // The peer of the datagrams last held, sealed or sent since.
  const PeerKey& peer_key() const { return key_; }
  std::size_t bytes() const {
    std::size_t total = 0;
    for (std::size_t i = 0; i < count_; ++i) total += datagrams_[i].size();
    return total;
  }
  bool on_relay() const { return peer_->cells->on_relay.load(std::memory_order_relaxed); }
  // Whether its datagrams go one by one: the route to its endpoint refused runs this large.
  bool goes_one_by_one(const peer_socket::PeerSockets& sockets) const {
    return count_ > 1 && sockets.narrow_paths.refuses(endpoint_, datagrams_[0].size());
  }
  // Where the next datagram is encapsulated, and its seal.
  std::span<std::uint8_t> next_slot() {
    return std::span(slots_.get(), kCapacity * kSlotSize).subspan(count_ * kSlotSize, kSlotSize);
  }
  wireguard::PendingSeal& next_seal() { return seals_[count_]; }
  // Where the next packet is read: its slot behind the room for the message header, so that
  // the session seals it where it lies instead of copying it there first.
  std::span<std::uint8_t> packet_room() { return next_slot().subspan(wireguard::kDataHeaderSize); }

  // Takes the datagram just written to next_slot(). One for another endpoint than the held
  // ones goes out first by itself in the caller's flush: the caller flushes when this is false.
  bool add(const PeerState& peer, const PeerKey& key, const udp::endpoint& endpoint,
           std::span<const std::uint8_t> datagram) {
    if (count_ > 0 && endpoint != endpoint_) return false;
    if (count_ == 0) {
      peer_ = peer;
      key_ = key;
      endpoint_ = endpoint;
    }
    datagrams_[count_++] = datagram;
    return true;
  }

  // Copies a datagram written for a refused add (in this batch or another one, which must
  // not be sealed meanwhile) to next_slot(), with its seal; the copy, for add.
  std::span<const std::uint8_t> take(std::span<const std::uint8_t> datagram,
                                     const wireguard::PendingSeal& seal) {
    const auto slot = next_slot();
    std::memmove(slot.data(), datagram.data(), datagram.size());
    wireguard::PendingSeal& own = next_seal();
    own = seal;
    if (own.armed)
      own.body = slot.subspan(static_cast<std::size_t>(seal.body.data() - datagram.data()),
                              seal.body.size());
    return slot.first(datagram.size());
  }

  // Seals and sends on the calling task.
  asio::awaitable<void> flush(CryptoWorkers& workers, peer_socket::PeerSockets& sockets,
                              PeerTable& table) {
    if (count_ == 0) co_return;
    const auto datagrams = seal(&workers);
    if (!datagrams.empty())
      co_await send_batch_to_peer(endpoint_, sockets, table, *peer_, datagrams, key_);
    finish(datagrams);
  }

  // The send pipeline's two steps, on a thread that runs no task (a crypto worker), for a
  // peer on the direct path: the seals, then (in the pipeline's order) the send.
  void seal_here() { kept_ = seal(nullptr).size(); }
  void send_sealed(peer_socket::PeerSockets& sockets) {
    // Longest a worker waits for room in a full socket buffer before the batch is dropped.
    constexpr auto kPatience = std::chrono::milliseconds(50);
    const auto datagrams = std::span<const std::span<const std::uint8_t>>(datagrams_).first(kept_);
    if (!datagrams.empty()) {
      const auto sent =
          peer_socket::send_batch_from_thread(sockets, endpoint_, datagrams, kPatience);
      if (!sent) report_send_failure(endpoint_, sent.error());
    }
    finish(datagrams);
  }

 private:
  // Seals the held messages (with `workers`' help when given) and gives the datagrams to send:
  // a seal that failed drops its datagram, the rest keep their order.
  std::span<const std::span<const std::uint8_t>> seal(CryptoWorkers* workers) {
    const std::size_t count = std::exchange(count_, 0);
    auto job = [this](std::size_t i) { sealed_[i] = seals_[i].run(); };
    if (workers != nullptr) {
      std::size_t bytes = 0;
      for (std::size_t i = 0; i < count; ++i) bytes += datagrams_[i].size();
      workers->run(count, bytes, job);
    } else {
      for (std::size_t i = 0; i < count; ++i) job(i);
    }
    std::size_t kept = 0;
    for (std::size_t i = 0; i < count; ++i) {
      if (sealed_[i]) datagrams_[kept++] = datagrams_[i];
    }
    return std::span(datagrams_).first(kept);
  }

  void finish(std::span<const std::span<const std::uint8_t>> datagrams) {
    std::size_t bytes = 0;
    for (const auto& datagram : datagrams) bytes += datagram.size();
    peer_->cells->traffic.tx_bytes.fetch_add(bytes, std::memory_order_relaxed);
    peer_.reset();
  }

  // Left unwritten until used: a pipeline's batches that never fill cost address space only.
  std::unique_ptr<std::uint8_t[]> slots_ =
      std::make_unique_for_overwrite<std::uint8_t[]>(kCapacity * kSlotSize);
  std::array<std::span<const std::uint8_t>, kCapacity> datagrams_{};
  std::array<wireguard::PendingSeal, kCapacity> seals_{};
  std::array<bool, kCapacity> sealed_{};
  std::size_t count_ = 0;
  std::size_t kept_ = 0;  // sealed by seal_here()
  std::optional<PeerState> peer_;
  PeerKey key_;
  udp::endpoint endpoint_;
};

// The reader's batches sealed and sent on the crypto workers while the reader goes on
// reading, as WireGuard implementations do with their ordered queues: each batch is one job.
// A peer's batches leave in the order the reader handed them over, whichever worker finishes
// first, so that its datagrams leave in the order of their counters; batches of different
// peers do not wait for each other, so a peer whose route takes its datagrams one at a time
// (a path narrower than they are) holds up its own batches only. The worker that seals a
// batch then sends every sealed one whose peer has no older batch on its way, for as long as
// it finds one. A fixed ring of batches: when all are on their way the reader waits for one,
// which bounds the memory and holds the host back through the device's queue.
class SendPipeline {
 public:
  static constexpr std::size_t kFlights = 8;

  SendPipeline(std::shared_ptr<CryptoWorkers> workers,
               std::shared_ptr<peer_socket::PeerSockets> sockets)
      : workers_(std::move(workers)), sockets_(std::move(sockets)) {
    for (auto& flight : flights_) {
      flight.run = &SendPipeline::run_flight;
      flight.owner = this;
    }
  }
  SendPipeline(const SendPipeline&) = delete;
  SendPipeline& operator=(const SendPipeline&) = delete;
  // A reader that ends (or is aborted) waits for its batches on their way: they point into
  // this ring and send on the sockets.
  ~SendPipeline() { drain(); }

  // The batch the reader fills.
  OutboundBatch& current() { return flights_[fill_].batch; }

  // Hands the current batch (not empty) to the workers; a batch that is not on its way
  // becomes current.
  void submit() {
    Flight& flight = flights_[fill_];
    const bool one_by_one = flight.batch.goes_one_by_one(*sockets_);
    {
      std::lock_guard lock(mutex_);
      flight.busy = true;
      flight.order = ++handed_over_;
      flight.one_by_one = one_by_one;
    }
    workers_->post(flight);
    std::unique_lock lock(mutex_);
    if (take_free_locked()) return;
    // Rather than wait for the ring, the reader seals and sends what no worker has started:
    // workers that lost their cores then slow it down no more than sealing alone would. Not
    // a batch whose datagrams go one at a time: that would hold every other peer's packets.
    lock.unlock();
    for (std::size_t k = 1; k <= kFlights; ++k) {
      Flight& waiting = flights_[(fill_ + k) % kFlights];
      if (!waiting.one_by_one && workers_->take_back(waiting)) seal_and_send(waiting, true);
    }
    lock.lock();
    sent_.wait(lock, [&] { return take_free_locked(); });
  }

  // Whether every batch handed over has been sent.
  bool idle() {
    std::lock_guard lock(mutex_);
    return idle_locked();
  }

  // Until every batch handed over has been sent.
  void drain() {
    std::unique_lock lock(mutex_);
    sent_.wait(lock, [&] { return idle_locked(); });
  }

 private:
  struct Flight : CryptoWorkers::Job {
    SendPipeline* owner = nullptr;
    OutboundBatch batch;
    std::uint64_t order = 0;  // when it was handed over; under mutex_
    bool busy = false;        // handed over and not yet sent; under mutex_
    bool sealed = false;      // under mutex_
    bool sending = false;     // under mutex_
    bool one_by_one = false;  // its datagrams go one at a time; written by the reader only
  };

  bool idle_locked() const {
    return senders_ == 0 &&
           std::none_of(flights_.begin(), flights_.end(), [](const Flight& f) { return f.busy; });
  }

  // Makes a batch that is not on its way current, the one after the current in the ring
  // first; false when all are on their way. Under mutex_.
  bool take_free_locked() {
    for (std::size_t k = 1; k <= kFlights; ++k) {
      const std::size_t at = (fill_ + k) % kFlights;
      if (flights_[at].busy) continue;
      fill_ = at;
      return true;
    }
    return false;
  }

  // The oldest sealed batch that may leave now: none of its peer's older batches is still on
  // its way. `leave_one_by_one`: not one whose datagrams go one at a time. Under mutex_.
  Flight* next_to_send_locked(bool leave_one_by_one) {
    Flight* next = nullptr;
    for (Flight& flight : flights_) {
      if (!flight.busy || !flight.sealed || flight.sending) continue;
      if (leave_one_by_one && flight.one_by_one) continue;
      if (next != nullptr && next->order < flight.order) continue;
      const bool behind = std::any_of(flights_.begin(), flights_.end(), [&](const Flight& older) {
        return older.busy && older.order < flight.order &&
               older.batch.peer_key() == flight.batch.peer_key();
      });
      if (!behind) next = &flight;
    }
    return next;
  }

  static void run_flight(CryptoWorkers::Job& job) {
    auto& flight = static_cast<Flight&>(job);
    flight.owner->seal_and_send(flight, false);
  }

  // Seals `flight`, then sends every batch that may leave, on a worker or (`reader`) on the
  // reader. The reader leaves batches whose datagrams go one at a time to a worker that is
  // sending too, which takes them in its turn; with none, it sends them itself.
  void seal_and_send(Flight& flight, bool reader) {
    // Only the datagrams are sealed here: they go out in their peer's order below.
    flight.batch.seal_here();
    std::unique_lock lock(mutex_);
    flight.sealed = true;
    ++senders_;
    while (Flight* next = next_to_send_locked(reader && senders_ > 1)) {
      next->sending = true;
      lock.unlock();
      next->batch.send_sealed(*sockets_);
      lock.lock();
      next->sending = false;
      next->sealed = false;
      next->busy = false;
      sent_.notify_all();
    }
    --senders_;
    sent_.notify_all();
    // Unlocking is this thread's last touch of the pipeline: a reader waiting in drain() may
    // destroy it right after.
  }

  std::shared_ptr<CryptoWorkers> workers_;
  std::shared_ptr<peer_socket::PeerSockets> sockets_;
  std::array<Flight, kFlights> flights_;
  std::size_t fill_ = 0;  // the reader's
  std::mutex mutex_;
  std::condition_variable sent_;
  std::uint64_t handed_over_ = 0;  // under mutex_
  std::size_t senders_ = 0;        // threads in their sending loop; under mutex_
};

// Where the reader gathers its datagrams: one batch it seals and sends itself, or the send
// pipeline's when there are crypto workers.
class Outbox {
 public:
  Outbox(std::shared_ptr<CryptoWorkers> workers, std::shared_ptr<peer_socket::PeerSockets> sockets,
         std::shared_ptr<PeerTable> table)
      : workers_(std::move(workers)), sockets_(std::move(sockets)), table_(std::move(table)) {
    if (workers_->threads() > 0) {
      pipeline_.emplace(workers_, sockets_);
    } else {
      own_.emplace();
    }
  }

  OutboundBatch& batch() { return pipeline_ ? pipeline_->current() : *own_; }

  asio::awaitable<void> flush() {
    OutboundBatch& held = batch();
    if (held.empty()) co_return;
    if (!pipeline_) {
      co_await held.flush(*workers_, *sockets_, *table_);
    } else if (held.on_relay()) {
      // The relay takes datagrams through a task's queue: sent from here, after what went
      // ahead of them.
      pipeline_->drain();
      co_await held.flush(*workers_, *sockets_, *table_);
    } else if ((held.bytes() < kSmallBatchBytes || workers_->working_alone()) &&
               pipeline_->idle() && !held.goes_one_by_one(*sockets_)) {
      // A batch whose datagrams go one at a time is left to the workers even then: sent
      // here, it would hold every other peer's packets behind a send per datagram.
      co_await held.flush(*workers_, *sockets_, *table_);
    } else {
      pipeline_->submit();
    }
  }

 private:
  std::shared_ptr<CryptoWorkers> workers_;
  std::shared_ptr<peer_socket::PeerSockets> sockets_;
  std::shared_ptr<PeerTable> table_;
  std::optional<OutboundBatch> own_;
  std::optional<SendPipeline> pipeline_;
};

// Read errors of the device. One that repeats is retried after a wait that doubles up to a
// second, and logged once a minute with the count held back: a read that fails at once must
// not spin the reader and fill the log. A device that is gone ends the reader; the watchdog
// takes a tunnel whose reader has ended for a dead one and starts it again.
class ReadErrors {
 public:
  static constexpr runtime::Duration kFirstWait = std::chrono::milliseconds(10);
  static constexpr runtime::Duration kLongestWait = std::chrono::seconds(1);

  // False when the reader must end.
  asio::awaitable<bool> on_error(const packet_device::PacketDevice& device,
                                 const std::string& error, runtime::Clock& clock) {
    if (device.gone()) {
      log_line("[tarnwick] TUN device is gone ({}) - stopping the TUN reader", error);
      co_return false;
    }
    const runtime::Instant now = clock.now();
    if (!reported_ || now - *reported_ >= kLogLimitWindow) {
      log_line("[tarnwick] TUN read error: {}{}", error, suppressed_suffix(held_back_));
      reported_ = now;
      held_back_ = 0;
    } else {
      ++held_back_;
    }
    co_await clock.sleep_for(wait_);
    wait_ = std::min(wait_ * 2, kLongestWait);
    co_return true;
  }
  void on_success() { wait_ = kFirstWait; }

 private:
  runtime::Duration wait_ = kFirstWait;
  std::optional<runtime::Instant> reported_;
  std::uint64_t held_back_ = 0;
};

}  // namespace

asio::awaitable<void> run_tun_reader(std::shared_ptr<packet_device::PacketDevice> device,
                                     std::shared_ptr<PeerTable> table,
                                     std::shared_ptr<peer_socket::PeerSockets> sockets,
                                     runtime::Clock& clock,
                                     std::shared_ptr<CryptoWorkers> workers) {
  Outbox outbox(workers ? std::move(workers) : shared_crypto_workers(), sockets, table);
  ReadErrors errors;
  for (;;) {
    std::span<std::uint8_t> in = outbox.batch().packet_room();
    std::size_t length = 0;
    if (auto ready = device->try_recv(in); !ready) {
      co_await outbox.flush();
      if (!co_await errors.on_error(*device, ready.error(), clock)) co_return;
      continue;
    } else if (*ready) {
      length = **ready;
    } else {
      // Whatever is gathered goes out before the reader waits for the host.
      co_await outbox.flush();
      in = outbox.batch().packet_room();
      const auto read = co_await device->recv(in);
      if (!read) {
        if (!co_await errors.on_error(*device, read.error(), clock)) co_return;
        continue;
      }
      length = *read;
    }
    errors.on_success();
    const auto destination = ih::packet_destination(ih::Packet(in.data(), length));
    if (!destination) continue;

    // Every packet passes these locks: each is taken at once when free, since waiting for one
    // costs coroutine frames even when there is nothing to wait for.
    std::optional<PeerKey> key;
    {
      auto guard = table->route_table.lock.try_read();
      if (!guard) guard = co_await table->route_table.lock.read();
      if (const PeerKey* found = table->route_table.value.lookup(*destination)) key = *found;
    }
    if (!key) continue;
    if (!outbox.batch().holds(*key)) {
      co_await outbox.flush();
      // The packet lies beyond what that batch held: it moves to the batch that follows.
      const auto room = outbox.batch().packet_room();
      if (room.data() != in.data()) std::memmove(room.data(), in.data(), length);
      in = room;
    }
    const ih::Packet packet(in.data(), length);
    std::optional<PeerState> peer;
    if (auto guard = table->peers.lock.try_read()) {
      if (const PeerState* found = find_peer(table->peers.value, *key)) peer = *found;
    } else {
      peer = co_await copy_peer(*table, *key);
    }
    if (!peer) continue;
    PeerCells& cells = *peer->cells;

    if (cells.record_flows.load(std::memory_order_relaxed)) {
      if (const auto flow = outbound_flow_key(packet)) record_flow(cells, *flow, clock.now());
    }

    SessionResult result;
    udp::endpoint endpoint;
    {
      auto session = cells.wg_session.try_lock();
      if (!session) session = co_await cells.wg_session.lock();
      OutboundBatch& batch = outbox.batch();
      result = cells.session->encapsulate(packet, batch.next_slot(), batch.next_seal());
      if (result.type == SessionResult::Type::WriteToNetwork) {
        auto current = cells.endpoint.try_get();
        endpoint = current ? *current : co_await cells.endpoint.get();
      }
    }
    if (result.type == SessionResult::Type::WriteToNetwork) {
      std::span<const std::uint8_t> datagram = result.bytes;
      if (!outbox.batch().add(*peer, *key, endpoint, datagram)) {
        // The peer moved to another endpoint: what is held goes to the old one first. The
        // datagram's slot and seal lie beyond what that flush seals.
        wireguard::PendingSeal& left = outbox.batch().next_seal();
        const wireguard::PendingSeal seal = left;
        left.armed = false;
        left.key.clear();
        co_await outbox.flush();
        datagram = outbox.batch().take(datagram, seal);
        outbox.batch().add(*peer, *key, endpoint, datagram);
      }
      if (outbox.batch().full()) co_await outbox.flush();
    } else if (result.type == SessionResult::Type::Err) {
      log_line("[tarnwick] encapsulate error: {}", wireguard::error_kind_name(result.error));
    }
  }
}

}  // namespace tarnwick_core::dataplane
