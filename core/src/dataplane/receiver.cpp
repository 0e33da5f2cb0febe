#include "dataplane/receiver.hpp"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <random>
#include <system_error>
#include <tuple>
#include <variant>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "config/log.hpp"
#include "dataplane/ice_manager.hpp"
#include "dataplane/inbound_policy.hpp"
#include "dataplane/log_limiter.hpp"
#include "dataplane/outbound.hpp"
#include "ice/stun.hpp"
#include "nat_probe/probe_message.hpp"
#include "wireguard/messages.hpp"

namespace tarnwick_core::dataplane {

namespace asio = boost::asio;
using asio::ip::udp;
using wireguard::ErrorKind;
using wireguard::SessionResult;

std::optional<WireMessage> recognise_message(std::span<const std::uint8_t> d) {
  if (d.size() < 4) return std::nullopt;
  const std::uint32_t type = wireguard::load_le32(d.data());
  switch (type) {
    case wireguard::kTypeInitiation:
      if (d.size() != 148) return std::nullopt;
      return WireMessage{type, "HandshakeInit", std::nullopt};
    case wireguard::kTypeResponse:
      if (d.size() != 92) return std::nullopt;
      return WireMessage{type, "HandshakeResponse", wireguard::load_le32(d.data() + 8)};
    case wireguard::kTypeCookieReply:
      if (d.size() != 64) return std::nullopt;
      return WireMessage{type, "PacketCookieReply", wireguard::load_le32(d.data() + 4)};
    case wireguard::kTypeData:
      if (d.size() < 32) return std::nullopt;
      return WireMessage{type, "PacketData", wireguard::load_le32(d.data() + 4)};
    default:
      return std::nullopt;
  }
}

bool is_stun_message(std::span<const std::uint8_t> d) {
  constexpr std::uint32_t kMagicCookie = 0x2112A442;
  constexpr std::uint16_t kBindingMethod = 0x001;
  if (d.size() < 20) return false;
  const auto be16 = [&](std::size_t at) {
    return static_cast<std::uint16_t>((d[at] << 8) | d[at + 1]);
  };
  const std::uint16_t type = be16(0);
  if ((type & 0xC000) != 0) return false;
  // The method bits are spread around the two class bits (RFC 5389 section 6).
  const std::uint16_t method = (type & 0x000F) | ((type & 0x00E0) >> 1) | ((type & 0x3E00) >> 2);
  if (method != kBindingMethod) return false;
  const std::size_t length = be16(2);
  if (length % 4 != 0 || length != d.size() - 20) return false;
  const std::uint32_t cookie =
      (std::uint32_t{d[4]} << 24) | (std::uint32_t{d[5]} << 16) | (std::uint32_t{d[6]} << 8) | d[7];
  if (cookie != kMagicCookie) return false;
  std::size_t at = 20;
  while (at < d.size()) {
    if (d.size() - at < 4) return false;
    const std::size_t value = be16(at + 2);
    const std::size_t padded = (value + 3) & ~std::size_t{3};
    if (d.size() - at - 4 < padded) return false;
    at += 4 + padded;
  }
  return true;
}

bool proves_peer(std::uint32_t message_type, const SessionResult& result) {
  if (result.type == SessionResult::Type::Err) return false;
  const auto answered_with = [&](std::uint32_t type) {
    return result.type == SessionResult::Type::WriteToNetwork && result.bytes.size() >= 4 &&
           wireguard::load_le32(result.bytes.data()) == type;
  };
  switch (message_type) {
    case wireguard::kTypeData:
      return true;
    case wireguard::kTypeInitiation:
      return answered_with(wireguard::kTypeResponse);
    case wireguard::kTypeResponse:
      return !answered_with(wireguard::kTypeCookieReply);
    default:
      return false;
  }
}

std::string source_text(const std::optional<udp::endpoint>& source) {
  if (!source) return "the relay";
  return endpoint_text(*source);
}

namespace {

std::string result_text(const SessionResult& r) {
  switch (r.type) {
    case SessionResult::Type::Done:
      return "Done";
    case SessionResult::Type::Err:
      return fmt::format("Err({})", wireguard::error_kind_name(r.error));
    case SessionResult::Type::WriteToNetwork:
      return fmt::format("WriteToNetwork({} bytes)", r.bytes.size());
    case SessionResult::Type::WriteToTunnelV4:
      return fmt::format("WriteToTunnelV4({} bytes, {})", r.bytes.size(), r.source.to_string());
    case SessionResult::Type::WriteToTunnelV6:
      return fmt::format("WriteToTunnelV6({} bytes, {})", r.bytes.size(), r.source.to_string());
  }
  return "Done";
}

struct DecapErrorKey {
  PeerKey peer;
  ErrorKind kind;
  bool via_relay;
  friend bool operator==(const DecapErrorKey&, const DecapErrorKey&) = default;
};
struct DecapErrorKeyHash {
  std::size_t operator()(const DecapErrorKey& k) const {
    return PeerKeyHash{}(k.peer) * 31 + static_cast<std::size_t>(k.kind) * 2 + k.via_relay;
  }
};

// Lines that any datagram from the network can trigger, limited per source network and kind.
enum class NoiseKind : std::uint8_t {
  unparseable,
  unknown_initiator,
  unknown_response_index,
  peer_missing,
  failed_handshake,
  handshake,
  handshake_reply,
  stun_unclaimed,
  stun_no_local_address,
};

// The "known endpoints" of a line about an unknown initiator: this many at most.
constexpr std::size_t kEndpointsInLine = 8;

// A peer found for a datagram, kept for the rest of a run of datagrams for the same receiver
// index from the same source, so the maps are asked once per run.
struct Sender {
  PeerKey key;
  PeerState state;
  bool nominated = false;
  // Whether a datagram of the run has decapsulated: then the endpoint already follows the
  // source and the receive times are set, and the rest of the run leaves them be.
  bool heard = false;
};

class Receiver {
 public:
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  explicit Receiver(ReceiverInputs in)
      : in_(std::move(in)), table_(*in_.table), sockets_(*in_.sockets), clock_(*in_.clock) {
    // From here on this task is the only reader of the peer sockets, and it splits
    // coalesced reads.
    (void)peer_socket::enable_receive_coalescing(sockets_.ipv4_socket);
    if (sockets_.ipv6_socket) (void)peer_socket::enable_receive_coalescing(*sockets_.ipv6_socket);
    if (in_.mesh_prefix && in_.mesh_prefix->prefix_length() == 0) in_.mesh_prefix.reset();
    policy_.block_inbound_traffic = in_.block_inbound_traffic;
    policy_.block_lan_access = in_.block_lan_access;
    policy_.tunnel_ip = in_.tunnel_ip;
    policy_.lan_subnets = in_.lan_subnets;
    workers_ = in_.workers ? in_.workers : shared_crypto_workers();
    // With workers the receive task reads on while they open what it read before: a ring of
    // chunks on their way, and read sets for the datagrams they point into.
    const bool pipelined = workers_->threads() > 0;
    sets_.resize(pipelined ? kSets : 1);
    for (auto& set : sets_) set = std::make_unique<ReadSet>();
    chunks_.resize(pipelined ? kChunks : 1);
    for (auto& chunk : chunks_) {
      chunk = std::make_unique<Chunk>();
      chunk->run = &Receiver::open_chunk;
      chunk->owner = this;
      chunk->runs.reserve(kDatagrams);
    }
  }
  // A task that ends (or is aborted) waits for the chunks on their way: the workers open
  // them in this receiver's buffers.
  ~Receiver() {
    for (std::size_t i = 0; i < in_flight_; ++i)
      wait_opened(*chunks_[(oldest_ + i) % chunks_.size()]);
    // A chunk seen opened without the lock (deliver_oldest) may still have its worker in
    // notify_all or unlocking: once the lock is ours, every worker has let go of the mutex
    // and the condition variable that go with this receiver.
    std::lock_guard lock(opened_mutex_);
  }

  asio::awaitable<void> run();

 private:
  struct ReadSet;
  struct Chunk;
  // Reads the datagrams waiting on `socket` (up to a batch) and handles each; false when
  // none was waiting.
  asio::awaitable<bool> receive_batch(udp::socket& socket, bool v6);
  // Up to a batch of reads from `socket` into `set`; 0 when none was waiting.
  std::size_t try_receive(udp::socket& socket, bool v6, ReadSet& set);
  // The first `count` datagrams of `chunk`: handed to the workers when they are all
  // transport data of known peers, otherwise handled here after everything before them.
  asio::awaitable<void> handle_chunk(Chunk& chunk, std::size_t count);
  // Handles the first `count` datagrams of `chunk` one run at a time.
  asio::awaitable<void> handle_datagrams(Chunk& chunk, std::size_t count);
  // The oldest chunk on its way, once opened, through its sessions to the device; false when
  // none is on its way or (without `wait`) it is not opened yet.
  asio::awaitable<bool> deliver_oldest(bool wait);
  // Every chunk on its way, in order.
  asio::awaitable<void> deliver_all();
  // Runs on a worker: opens a chunk's messages.
  static void open_chunk(CryptoWorkers::Job& job);
  void wait_opened(Chunk& chunk);
  // Until a socket is readable or the relay inbox has an item or is closed; clears
  // `inbox_open` for the latter.
  asio::awaitable<void> wait_for_input(bool& inbox_open);
  asio::awaitable<void> on_socket_datagram(std::span<const std::uint8_t> datagram,
                                           const udp::endpoint& source);
  asio::awaitable<void> on_relayed(const RelayInboxItem& item);
  // Writes what the device holds back of the packets delivered so far.
  asio::awaitable<void> flush_device();
  asio::awaitable<void> wireguard_step(std::span<const std::uint8_t> datagram,
                                       const std::optional<udp::endpoint>& source,
                                       std::optional<PeerKey> relayed_sender);
  // Datagrams [first, end) of `chunk`: transport data from `source`, all for one receiver
  // index.
  asio::awaitable<void> data_run(Chunk& chunk, std::size_t first, std::size_t end,
                                 const udp::endpoint& source);
  // The peer transport data `head` is for, by its receiver index; none when unknown.
  asio::awaitable<std::optional<Sender>> data_sender(std::span<const std::uint8_t> head);
  // Datagrams [first, end) of `chunk` once opened: through `sender`'s session in the order
  // they arrived (the replay window sees them in that order), then to the device.
  asio::awaitable<void> deliver_run(Chunk& chunk, std::size_t first, std::size_t end,
                                    Sender& sender, const std::optional<udp::endpoint>& from);
  // The peer a datagram is for, found by its source (initiations) or receiver index; none
  // (after the lines the drop calls for) when there is no such peer.
  asio::awaitable<std::optional<Sender>> find_sender(const WireMessage& message,
                                                     const std::optional<udp::endpoint>& source,
                                                     std::optional<PeerKey> relayed_sender);
  // Decapsulates one datagram for `sender` and acts on what its session returns.
  asio::awaitable<void> decapsulate(Sender& sender, const WireMessage& message,
                                    std::span<const std::uint8_t> datagram,
                                    const std::optional<udp::endpoint>& source);
  // After the first message of a run that proved the peer sent it: the endpoint follows the
  // source and the receive times are set.
  asio::awaitable<void> heard_from(Sender& sender, const std::optional<udp::endpoint>& source);
  // Moves the peer's endpoint to `source` after a message that proved the peer sent it.
  asio::awaitable<void> roam(const Sender& sender, const udp::endpoint& source);
  asio::awaitable<void> stun_handoff(const ice::StunMessage& message,
                                     std::span<const std::uint8_t> datagram,
                                     const udp::endpoint& source);
  void report_duplicate();
  void report_decap_error(const PeerKey& key, ErrorKind kind, bool via_relay);
  // Whether a line of this kind from this source may be written now, and its suffix.
  std::optional<std::string> noise_suffix(const std::optional<udp::endpoint>& source,
                                          NoiseKind kind);

  ReceiverInputs in_;
  PeerTable& table_;
  peer_socket::PeerSockets& sockets_;
  runtime::Clock& clock_;
  InboundPolicy policy_;
  // One slot per read of a batch read with one system call. A read may hold a coalesced
  // run of datagrams, up to the largest UDP payload; the slots are left unwritten until the
  // OS fills them, so what is never used costs address space only.
  static constexpr std::size_t kReads = 16;
  static constexpr std::size_t kReadSize = 65536;
  // A longer datagram is cut to this, as a read of this size would.
  static constexpr std::size_t kMaxDatagram = 2048;
  struct ReadSet {
    std::unique_ptr<std::uint8_t[]> bytes =
        std::make_unique_for_overwrite<std::uint8_t[]>(kReads * kReadSize);
    std::array<mmsghdr, kReads> messages{};
    std::array<iovec, kReads> parts{};
    std::array<sockaddr_storage, kReads> sources{};
    struct alignas(cmsghdr) Control {
      std::array<char, peer_socket::kCoalescingControlSize> bytes;
    };
    std::array<Control, kReads> controls{};
    std::array<udp::endpoint, kReads> from{};
    std::size_t chunks = 0;  // chunks on their way that point into it
  };
  // The datagrams of the reads, handled a chunk at a time.
  struct Datagram {
    std::span<std::uint8_t> bytes;  // opened in place
    std::size_t read = 0;           // its slot, for its source
  };
  static constexpr std::size_t kDatagrams = 256;
  // A run of transport data from one source for one peer, within a chunk.
  struct Run {
    std::size_t first = 0, end = 0;
    Sender sender;
    udp::endpoint source;
  };
  struct Chunk : CryptoWorkers::Job {
    Receiver* owner = nullptr;
    std::array<Datagram, kDatagrams> datagrams{};
    // The openings, and what the session's first half said of each.
    std::array<wireguard::PendingOpen, kDatagrams> opens{};
    std::array<SessionResult, kDatagrams> begun{};
    std::size_t count = 0;
    std::vector<Run> runs;  // capacity kDatagrams, reserved once
    ReadSet* set = nullptr;
    std::atomic<bool> opened{false};  // set under opened_mutex_
  };
  // How many read sets and chunks may be on their way at once with workers.
  static constexpr std::size_t kSets = 3;
  static constexpr std::size_t kChunks = 8;
  std::vector<std::unique_ptr<ReadSet>> sets_;
  std::size_t next_set_ = 0;
  std::vector<std::unique_ptr<Chunk>> chunks_;
  std::size_t oldest_ = 0;     // the oldest chunk on its way
  std::size_t in_flight_ = 0;  // chunks on their way
  std::mutex opened_mutex_;
  std::condition_variable opened_;
  std::shared_ptr<CryptoWorkers> workers_;
  std::vector<std::uint8_t> output_ = std::vector<std::uint8_t>(2048);
  std::uint32_t duplicate_initiations_ = 0;
  std::optional<Instant> duplicates_reported_;
  LogLimiter<DecapErrorKey, DecapErrorKeyHash> decap_errors_;
  SourceLogLimiter noise_;
  LogLimiter<int> device_errors_;
  bool mesh_stun_logged_ = false;
  std::minstd_rand coin_{std::random_device{}()};
};

std::size_t Receiver::try_receive(udp::socket& socket, bool v6, ReadSet& set) {
  for (std::size_t i = 0; i < kReads; ++i) {
    set.parts[i] = iovec{set.bytes.get() + i * kReadSize, kReadSize};
    auto& header = set.messages[i].msg_hdr;
    header = msghdr{};
    header.msg_name = &set.sources[i];
    header.msg_namelen = sizeof(sockaddr_storage);
    header.msg_iov = &set.parts[i];
    header.msg_iovlen = 1;
    header.msg_control = set.controls[i].bytes.data();
    header.msg_controllen = set.controls[i].bytes.size();
    set.messages[i].msg_len = 0;
  }
  for (;;) {
    const int n =
        ::recvmmsg(socket.native_handle(), set.messages.data(), kReads, MSG_DONTWAIT, nullptr);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    const std::string error = std::error_code(errno, std::system_category()).message();
    if (v6) {
      log_line("[tarnwick] ipv6: receive error on the IPv6 peer socket ({}) - ignoring", error);
    } else {
      log_line("[tarnwick] UDP read error: {}", error);
    }
    return 0;
  }
}

// Transport data, by its type and least size. Neither a probe reply (which starts with '{')
// nor a STUN message (whose method would not be Binding) looks like this.
bool is_data_message(std::span<const std::uint8_t> datagram) {
  return datagram.size() >= 32 && wireguard::load_le32(datagram.data()) == wireguard::kTypeData;
}

// The part of a receiver index that names the peer; the low byte tells its sessions apart.
std::uint32_t peer_index_of(std::span<const std::uint8_t> data_message) {
  return wireguard::load_le32(data_message.data() + 4) & ~std::uint32_t{0xFF};
}

asio::awaitable<bool> Receiver::receive_batch(udp::socket& socket, bool v6) {
  ReadSet& set = *sets_[next_set_];
  while (set.chunks > 0) {
    co_await deliver_oldest(true);
  }
  const std::size_t count = try_receive(socket, v6, set);
  if (count == 0) co_return false;
  next_set_ = (next_set_ + 1) % sets_.size();
  for (std::size_t r = 0; r < count; ++r) {
    udp::endpoint& from = set.from[r];
    const std::size_t address_length =
        std::min<std::size_t>(set.messages[r].msg_hdr.msg_namelen, from.capacity());
    std::memcpy(from.data(), &set.sources[r], address_length);
    from.resize(address_length);
  }
  std::size_t read = 0;
  std::optional<peer_socket::ReadSegments> segments;
  while (read < count) {
    // The next free chunk: the oldest one on its way goes out first when there is none.
    if (in_flight_ == chunks_.size()) co_await deliver_oldest(true);
    Chunk& chunk = *chunks_[(oldest_ + in_flight_) % chunks_.size()];
    chunk.set = &set;
    std::size_t n = 0;
    while (read < count && n < kDatagrams) {
      if (!segments) {
        segments.emplace(std::span<const std::uint8_t>(set.bytes.get() + read * kReadSize,
                                                       set.messages[read].msg_len),
                         peer_socket::coalesced_segment_size(set.messages[read].msg_hdr));
      }
      while (n < kDatagrams && !segments->done()) {
        const auto datagram = segments->next();
        // The read slots are this task's own buffer: the datagrams are opened where they lie.
        chunk.datagrams[n++] = Datagram{std::span(const_cast<std::uint8_t*>(datagram.data()),
                                                  std::min(datagram.size(), kMaxDatagram)),
                                        read};
      }
      if (segments->done()) {
        segments.reset();
        ++read;
      }
    }
    co_await handle_chunk(chunk, n);
  }
  co_return true;
}

// The end of the run of transport data that starts at `first`: one receiver index, one
// source.
template <class Datagrams, class Sources>
std::size_t run_end(const Datagrams& datagrams, const Sources& from, std::size_t first,
                    std::size_t count) {
  const auto& head = datagrams[first];
  const std::uint32_t index = peer_index_of(head.bytes);
  std::size_t end = first + 1;
  while (end < count) {
    const auto& next = datagrams[end];
    if (!is_data_message(next.bytes) || peer_index_of(next.bytes) != index) break;
    if (next.read != head.read && from[next.read] != from[head.read]) break;
    ++end;
  }
  return end;
}

asio::awaitable<void> Receiver::handle_chunk(Chunk& chunk, std::size_t count) {
  chunk.runs.clear();
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < count; ++i) bytes += chunk.datagrams[i].bytes.size();
  // A small chunk with nothing on its way is opened here at once, for its latency; so is any
  // while the workers lack cores.
  bool plain = chunks_.size() > 1 &&
               (in_flight_ > 0 || (bytes >= kSmallBatchBytes && !workers_->working_alone()));
  // Only a chunk of transport data from known peers goes to the workers: anything else
  // (a handshake, a probe reply, an unknown index) is handled here, after what came before.
  for (std::size_t i = 0; plain && i < count;) {
    const Datagram& head = chunk.datagrams[i];
    if (!is_data_message(head.bytes) || !recognise_message(head.bytes)) {
      plain = false;
      break;
    }
    const std::size_t end = run_end(chunk.datagrams, chunk.set->from, i, count);
    auto sender = co_await data_sender(head.bytes);
    if (!sender) {
      plain = false;
      break;
    }
    chunk.runs.push_back(Run{i, end, std::move(*sender), chunk.set->from[head.read]});
    i = end;
  }
  if (!plain) {
    chunk.runs.clear();
    co_await deliver_all();
    co_await handle_datagrams(chunk, count);
    co_return;
  }
  // The sessions number the runs now; the workers open them while this task reads on.
  for (Run& run : chunk.runs) {
    PeerCells& cells = *run.sender.state.cells;
    std::optional<runtime::AsyncMutex::Guard> session = cells.wg_session.try_lock();
    if (!session) session = co_await cells.wg_session.lock();
    const wireguard::Instant now = cells.session->now();
    for (std::size_t i = run.first; i < run.end; ++i)
      chunk.begun[i] = cells.session->begin_open(chunk.datagrams[i].bytes, chunk.opens[i], now);
  }
  chunk.count = count;
  chunk.opened.store(false, std::memory_order_relaxed);
  ++chunk.set->chunks;
  ++in_flight_;
  workers_->post(chunk);
  // (No co_await in a loop's condition: GCC 12 miscompiles it.)
  for (;;) {
    const bool delivered = co_await deliver_oldest(false);
    if (!delivered) break;
  }
}

void Receiver::open_chunk(CryptoWorkers::Job& job) {
  auto& chunk = static_cast<Chunk&>(job);
  for (std::size_t i = 0; i < chunk.count; ++i) {
    if (chunk.begun[i].type != SessionResult::Type::Err) chunk.opens[i].run();
  }
  Receiver& self = *chunk.owner;
  std::lock_guard lock(self.opened_mutex_);
  chunk.opened.store(true, std::memory_order_release);
  self.opened_.notify_all();
  // Unlocking is this thread's last touch of the receiver, which may go right after.
}

void Receiver::wait_opened(Chunk& chunk) {
  if (!chunk.opened.load(std::memory_order_acquire) && workers_->take_back(chunk)) {
    open_chunk(chunk);
    return;
  }
  // The workers are at it right now: a short spin saves a sleep and a wake-up.
  for (int spin = 0; spin < 2000; ++spin) {
    if (chunk.opened.load(std::memory_order_acquire)) break;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  std::unique_lock lock(opened_mutex_);
  opened_.wait(lock, [&] { return chunk.opened.load(std::memory_order_acquire); });
}

asio::awaitable<bool> Receiver::deliver_oldest(bool wait) {
  if (in_flight_ == 0) co_return false;
  Chunk& chunk = *chunks_[oldest_];
  if (!chunk.opened.load(std::memory_order_acquire)) {
    if (!wait) co_return false;
    wait_opened(chunk);
  }
  for (Run& run : chunk.runs) {
    const std::optional<udp::endpoint> from = run.source;
    co_await deliver_run(chunk, run.first, run.end, run.sender, from);
  }
  chunk.runs.clear();
  --chunk.set->chunks;
  oldest_ = (oldest_ + 1) % chunks_.size();
  --in_flight_;
  co_return true;
}

asio::awaitable<void> Receiver::deliver_all() {
  for (;;) {
    const bool delivered = co_await deliver_oldest(true);
    if (!delivered) break;
  }
}

asio::awaitable<void> Receiver::handle_datagrams(Chunk& chunk, std::size_t count) {
  std::size_t i = 0;
  while (i < count) {
    const Datagram& head = chunk.datagrams[i];
    const udp::endpoint& from = chunk.set->from[head.read];
    if (!is_data_message(head.bytes)) {
      co_await on_socket_datagram(head.bytes, from);
      ++i;
      continue;
    }
    const std::size_t end = run_end(chunk.datagrams, chunk.set->from, i, count);
    co_await data_run(chunk, i, end, from);
    i = end;
  }
}

asio::awaitable<std::optional<Sender>> Receiver::data_sender(std::span<const std::uint8_t> head) {
  std::optional<PeerKey> key;
  {
    std::optional<runtime::AsyncRwLock::ReadGuard> guard = table_.peer_by_index.lock.try_read();
    if (!guard) guard = co_await table_.peer_by_index.lock.read();
    const auto it = table_.peer_by_index.value.find(peer_index_of(head));
    if (it != table_.peer_by_index.value.end()) key = it->second;
  }
  if (!key) co_return std::nullopt;
  auto state = co_await copy_peer(table_, *key);
  if (!state) co_return std::nullopt;
  std::optional<Sender> sender(Sender{*key, std::move(*state)});
  PeerCells& cells = *sender->state.cells;
  std::optional<runtime::AsyncMutex::Guard> ice = cells.ice_lock.try_lock();
  if (!ice) ice = co_await cells.ice_lock.lock();
  sender->nominated = cells.ice.path_nominated();
  co_return sender;
}

asio::awaitable<void> Receiver::data_run(Chunk& chunk, std::size_t first, std::size_t end,
                                         const udp::endpoint& source) {
  const std::span<const std::uint8_t> head = chunk.datagrams[first].bytes;
  std::optional<Sender> sender;
  if (recognise_message(head)) sender = co_await data_sender(head);
  const std::optional<udp::endpoint> from = source;
  if (!sender) {
    // No peer: each datagram takes the ordinary way, for its own lines.
    for (std::size_t i = first; i < end; ++i)
      co_await wireguard_step(chunk.datagrams[i].bytes, from, std::nullopt);
    co_return;
  }
  {
    PeerCells& cells = *sender->state.cells;
    std::optional<runtime::AsyncMutex::Guard> session = cells.wg_session.try_lock();
    if (!session) session = co_await cells.wg_session.lock();
    std::size_t bytes = 0;
    for (std::size_t i = first; i < end; ++i) {
      chunk.begun[i] = cells.session->begin_open(chunk.datagrams[i].bytes, chunk.opens[i]);
      bytes += chunk.datagrams[i].bytes.size();
    }
    auto open = [&chunk, first](std::size_t i) {
      if (chunk.begun[first + i].type != SessionResult::Type::Err) chunk.opens[first + i].run();
    };
    workers_->run(end - first, bytes, open);
  }
  co_await deliver_run(chunk, first, end, *sender, from);
}

asio::awaitable<void> Receiver::deliver_run(Chunk& chunk, std::size_t first, std::size_t end,
                                            Sender& sender,
                                            const std::optional<udp::endpoint>& from) {
  PeerCells& cells = *sender.state.cells;
  std::optional<runtime::AsyncMutex::Guard> session = cells.wg_session.try_lock();
  if (!session) session = co_await cells.wg_session.lock();
  // Once for the run: a clock read per packet shows in the profile.
  const wireguard::Instant session_now = cells.session->now();
  const Instant now = clock_.now();
  for (std::size_t i = first; i < end; ++i) {
    const SessionResult result = chunk.begun[i].type == SessionResult::Type::Err
                                     ? chunk.begun[i]
                                     : cells.session->finish_open(chunk.opens[i], session_now);
    if (result.type == SessionResult::Type::Err) {
      report_decap_error(sender.key, result.error, false);
      continue;
    }
    if (!sender.heard) co_await heard_from(sender, from);
    if (result.type != SessionResult::Type::WriteToTunnelV4 &&
        result.type != SessionResult::Type::WriteToTunnelV6)
      continue;
    // Without suspending when nothing is in the way: a coroutine frame per packet is dear.
    if (!try_inbound_policy_step(policy_, table_, *in_.device, now, sender.key, sender.state,
                                 result.bytes))
      co_await inbound_policy_step(policy_, table_, *in_.device, sockets_, clock_, sender.key,
                                   sender.state, result.bytes);
  }
}

asio::awaitable<void> Receiver::wait_for_input(bool& inbox_open) {
  using namespace asio::experimental::awaitable_operators;
  using Ready = runtime::BoundedQueue<RelayInboxItem>::Ready;
  // The side that loses the race is cancelled; neither throws for that (an exception per
  // wake-up is dear). Whatever finishes first with an error ends the task as before.
  const auto readable = [](udp::socket& socket) {
    return socket.async_wait(udp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
  };
  const auto check = [](const std::tuple<boost::system::error_code>& waited) {
    if (const auto& [error] = waited; error) throw boost::system::system_error(error);
  };
  const auto check_inbox = [&inbox_open](Ready ready) {
    if (ready == Ready::cancelled)
      throw boost::system::system_error(asio::error::operation_aborted);
    if (ready == Ready::closed) inbox_open = false;
  };
  auto& v4 = sockets_.ipv4_socket;
  if (sockets_.ipv6_socket && inbox_open) {
    auto got = co_await (readable(v4) || readable(*sockets_.ipv6_socket) ||
                         table_.relay_inbox.wait_ready());
    if (got.index() == 0) check(std::get<0>(got));
    if (got.index() == 1) check(std::get<1>(got));
    if (got.index() == 2) check_inbox(std::get<2>(got));
  } else if (inbox_open) {
    auto got = co_await (readable(v4) || table_.relay_inbox.wait_ready());
    if (got.index() == 0) check(std::get<0>(got));
    if (got.index() == 1) check_inbox(std::get<1>(got));
  } else if (sockets_.ipv6_socket) {
    auto got = co_await (readable(v4) || readable(*sockets_.ipv6_socket));
    check(got.index() == 0 ? std::get<0>(got) : std::get<1>(got));
  } else {
    check(co_await readable(v4));
  }
}

asio::awaitable<void> Receiver::run() {
  bool inbox_open = true;
  for (;;) {
    // Each round starts with a randomly chosen source, so neither can starve the other.
    const bool relay_first = (coin_() & 1) != 0;
    if (relay_first && inbox_open) {
      if (auto item = table_.relay_inbox.try_pop()) {
        co_await deliver_all();
        co_await on_relayed(*item);
        continue;
      }
    }
    if (co_await receive_batch(sockets_.ipv4_socket, false)) {
      co_await flush_device();
      continue;
    }
    if (sockets_.ipv6_socket && co_await receive_batch(*sockets_.ipv6_socket, true)) {
      co_await flush_device();
      continue;
    }
    if (!relay_first && inbox_open) {
      if (auto item = table_.relay_inbox.try_pop()) {
        co_await deliver_all();
        co_await on_relayed(*item);
        continue;
      }
    }
    co_await deliver_all();
    co_await flush_device();
    co_await wait_for_input(inbox_open);
  }
}

asio::awaitable<void> Receiver::flush_device() {
  auto flushed = co_await in_.device->flush();
  if (flushed) co_return;
  // A device that is gone fails every write: a line a minute says so.
  const LogVerdict verdict = device_errors_.should_log(0, clock_.now());
  if (verdict.log)
    log_line("[tarnwick] failed to write decapsulated packet to TUN device: {}{}", flushed.error(),
             suppressed_suffix(verdict.suppressed));
}

asio::awaitable<void> Receiver::on_relayed(const RelayInboxItem& item) {
  std::optional<PeerKey> sender;
  {
    auto guard = co_await table_.peer_by_relay_id.lock.read();
    const auto it = table_.peer_by_relay_id.value.find(item.sender);
    if (it != table_.peer_by_relay_id.value.end()) sender = it->second;
  }
  if (!sender) co_return;
  const std::size_t length = std::min(item.datagram.size(), kMaxDatagram);
  co_await wireguard_step(std::span(item.datagram).first(length), std::nullopt, sender);
}

asio::awaitable<void> Receiver::on_socket_datagram(std::span<const std::uint8_t> datagram,
                                                   const udp::endpoint& source) {
  if (auto reply = nat_probe::probe_reply_entry(datagram, source)) {
    (void)table_.probe_reply_queue.offer(std::move(*reply));
    co_return;
  }
  if (is_stun_message(datagram)) {
    // One that does not decode (a broken attribute, an unknown one that must be understood)
    // goes on as WireGuard, whose parse failure is logged through the limiter.
    if (auto message = ice::decode_stun(datagram)) {
      co_await stun_handoff(*message, datagram, source);
      co_return;
    }
  }
  co_await wireguard_step(datagram, source, std::nullopt);
}

std::optional<std::string> Receiver::noise_suffix(const std::optional<udp::endpoint>& source,
                                                  NoiseKind kind) {
  const Instant now = clock_.now();
  std::optional<asio::ip::address> address;
  if (source) address = source->address();
  const LogVerdict verdict = noise_.should_log(address, static_cast<std::uint8_t>(kind), now);
  if (auto held = noise_.take_shared_report(now)) {
    log_line("[tarnwick] {} more log line(s) about incoming datagrams held back in the last minute",
             *held);
  }
  if (!verdict.log) return std::nullopt;
  return suppressed_suffix(verdict.suppressed);
}

asio::awaitable<void> Receiver::stun_handoff(const ice::StunMessage& message,
                                             std::span<const std::uint8_t> datagram,
                                             const udp::endpoint& source) {
  if (in_.mesh_prefix && in_.mesh_prefix->contains(source.address())) {
    if (!mesh_stun_logged_) {
      log_line(
          "[tarnwick] ice: dropping STUN from mesh address {} - it came through the tunnel, so "
          "it is not a path (logged once)",
          source.address().to_string());
      mesh_stun_logged_ = true;
    }
    co_return;
  }
  const std::optional<PeerState> chosen = co_await stun_owner(table_, message, datagram);
  if (!chosen) {
    if (auto suffix = noise_suffix(source, NoiseKind::stun_unclaimed))
      log_line("[tarnwick] STUN packet from {} accepted by no peer's ICE agent{}",
               source_text(source), *suffix);
    co_return;
  }
  const auto& local = source.address().is_v4() ? in_.local_host_v4 : in_.local_host_v6;
  if (!local) {
    if (auto suffix = noise_suffix(source, NoiseKind::stun_no_local_address))
      log_line("[tarnwick] STUN packet from {} but no local host address is known{}",
               source_text(source), *suffix);
    co_return;
  }
  {
    auto ice = co_await chosen->cells->ice_lock.lock();
    chosen->cells->ice.handle_stun(message, datagram, clock_.now(), source, *local);
  }
  wake_ice(table_);
}

void Receiver::report_duplicate() {
  ++duplicate_initiations_;
  const Instant now = clock_.now();
  if (duplicates_reported_ && std::chrono::duration_cast<std::chrono::seconds>(
                                  now - *duplicates_reported_) < kLogLimitWindow)
    return;
  log_line(
      "[tarnwick] discarded {} duplicate handshake initiation(s) - expected when several "
      "candidates reach the same peer, or while it moves between the direct path and the relay",
      duplicate_initiations_);
  duplicate_initiations_ = 0;
  duplicates_reported_ = now;
}

void Receiver::report_decap_error(const PeerKey& key, ErrorKind kind, bool via_relay) {
  const LogVerdict verdict = decap_errors_.should_log({key, kind, via_relay}, clock_.now());
  if (!verdict.log) return;
  log_line("[tarnwick] decapsulate error from peer {}... ({}): {}{}", short_key(key),
           via_relay ? "via relay" : "direct", wireguard::error_kind_name(kind),
           suppressed_suffix(verdict.suppressed));
}

asio::awaitable<void> Receiver::wireguard_step(std::span<const std::uint8_t> datagram,
                                               const std::optional<udp::endpoint>& source,
                                               std::optional<PeerKey> relayed_sender) {
  const auto message = recognise_message(datagram);
  if (!message) {
    if (auto suffix = noise_suffix(source, NoiseKind::unparseable))
      log_line("[tarnwick] failed to parse incoming {}-byte packet from {}: {}{}", datagram.size(),
               source_text(source), wireguard::error_kind_name(ErrorKind::InvalidPacket), *suffix);
    co_return;
  }
  auto sender = co_await find_sender(*message, source, relayed_sender);
  if (sender) co_await decapsulate(*sender, *message, datagram, source);
}

asio::awaitable<std::optional<Sender>> Receiver::find_sender(
    const WireMessage& message, const std::optional<udp::endpoint>& source,
    std::optional<PeerKey> relayed_sender) {
  std::optional<PeerKey> key = relayed_sender;
  if (!key && message.type == wireguard::kTypeInitiation) {
    {
      auto guard = co_await table_.peer_by_endpoint.lock.read();
      const auto it = table_.peer_by_endpoint.value.find(*source);
      if (it != table_.peer_by_endpoint.value.end()) {
        key = it->second;
      }
    }
    if (!key) {
      if (auto suffix = noise_suffix(source, NoiseKind::unknown_initiator)) {
        std::vector<std::string> quoted;
        {
          auto guard = co_await table_.peer_by_endpoint.lock.read();
          const auto& known = table_.peer_by_endpoint.value;
          for (const auto& [endpoint, unused] : known) {
            if (quoted.size() == kEndpointsInLine) {
              quoted.push_back(fmt::format("... {} more", known.size() - kEndpointsInLine));
              break;
            }
            quoted.push_back(fmt::format("\"{}\"", endpoint_text(endpoint)));
          }
        }
        log_line(
            "[tarnwick] HandshakeInit from {} - no peer registered at that exact address; known "
            "endpoints: [{}]{}",
            endpoint_text(*source), fmt::join(quoted, ", "), *suffix);
      }
      co_return std::nullopt;
    }
  } else if (!key) {
    const std::uint32_t index = *message.receiver_index;
    {
      std::optional<runtime::AsyncRwLock::ReadGuard> guard = table_.peer_by_index.lock.try_read();
      if (!guard) guard = co_await table_.peer_by_index.lock.read();
      const auto it = table_.peer_by_index.value.find(index & ~std::uint32_t{0xFF});
      if (it != table_.peer_by_index.value.end()) key = it->second;
    }
    if (!key) {
      if (message.type == wireguard::kTypeResponse) {
        if (auto suffix = noise_suffix(source, NoiseKind::unknown_response_index))
          log_line(
              "[tarnwick] HandshakeResponse from {} with receiver_idx={} - no local session with "
              "that index{}",
              source_text(source), index, *suffix);
      }
      co_return std::nullopt;
    }
  }

  auto peer = co_await copy_peer(table_, *key);
  if (!peer) {
    if (auto suffix = noise_suffix(source, NoiseKind::peer_missing))
      log_line("[tarnwick] {} from {} routed to a peer_key not in the peers map{}", message.name,
               source_text(source), *suffix);
    co_return std::nullopt;
  }
  Sender sender{*key, std::move(*peer)};
  PeerCells& cells = *sender.state.cells;
  {
    std::optional<runtime::AsyncMutex::Guard> ice = cells.ice_lock.try_lock();
    if (!ice) ice = co_await cells.ice_lock.lock();
    sender.nominated = cells.ice.path_nominated();
  }
  co_return sender;
}

asio::awaitable<void> Receiver::heard_from(Sender& sender,
                                           const std::optional<udp::endpoint>& source) {
  PeerCells& cells = *sender.state.cells;
  sender.heard = true;
  const Instant now = clock_.now();
  if (source && !sender.nominated) co_await roam(sender, *source);
  cells.endpoint_confirmed.store(true, std::memory_order_relaxed);
  co_await cells.last_rx.set(now);
  if (source) {
    co_await cells.last_direct_rx.set(now);
    if (*source == co_await cells.endpoint.get()) co_await cells.last_endpoint_rx.set(now);
    co_return;
  }
  // A peer that reaches us through the relay while we hold a direct path to it has found
  // that path dead: our answers take the relay at once, until the ICE manager has seen the
  // path answer a check.
  if (sender.nominated && !cells.on_relay.load(std::memory_order_relaxed))
    cells.path_in_doubt.store(true, std::memory_order_relaxed);
}

asio::awaitable<void> Receiver::roam(const Sender& sender, const udp::endpoint& source) {
  PeerCells& cells = *sender.state.cells;
  const udp::endpoint current = co_await cells.endpoint.get();
  if (current == source) co_return;
  log_line("[tarnwick] peer {}... roamed: endpoint {} -> {}", short_key(sender.key),
           endpoint_text(current), endpoint_text(source));
  co_await cells.endpoint.set(source);
  const auto candidates = co_await cells.candidate_endpoints.get();
  const bool listed = std::find(candidates.begin(), candidates.end(), current) != candidates.end();
  auto guard = co_await table_.peer_by_endpoint.lock.write();
  auto& known = table_.peer_by_endpoint.value;
  // The address it left goes, unless the server lists it: one entry per roam would grow
  // without end.
  if (!listed) {
    if (const auto it = known.find(current); it != known.end() && it->second == sender.key)
      known.erase(current);
  }
  known.insert_or_assign(source, sender.key);
}

asio::awaitable<void> Receiver::decapsulate(Sender& sender, const WireMessage& message,
                                            std::span<const std::uint8_t> datagram,
                                            const std::optional<udp::endpoint>& source) {
  const PeerKey& key = sender.key;
  const PeerState& peer = sender.state;
  PeerCells& cells = *peer.cells;
  std::optional<runtime::AsyncMutex::Guard> session = cells.wg_session.try_lock();
  if (!session) session = co_await cells.wg_session.lock();
  std::optional<asio::ip::address> source_ip;
  if (source) source_ip = source->address();
  const SessionResult result = cells.session->decapsulate(source_ip, datagram, output_);

  if (message.type != wireguard::kTypeData) {
    // Handshake messages can come from anyone who knows an address of a peer, and a valid
    // MAC1 alone earns a cookie reply: every line about them is limited.
    const NoiseKind kind = result.type == SessionResult::Type::Err ? NoiseKind::failed_handshake
                                                                   : NoiseKind::handshake;
    if (auto suffix = noise_suffix(source, kind))
      log_line("[tarnwick] {} from {} ({} bytes) -> decapsulate returned {}{}", message.name,
               source_text(source), datagram.size(), result_text(result), *suffix);
  }

  if (proves_peer(message.type, result) && !sender.heard) co_await heard_from(sender, source);

  switch (result.type) {
    case SessionResult::Type::Done:
      break;
    case SessionResult::Type::Err:
      if (result.error == ErrorKind::DuplicateInitiation) {
        report_duplicate();
      } else {
        report_decap_error(key, result.error, !source.has_value());
      }
      break;
    case SessionResult::Type::WriteToNetwork: {
      const udp::endpoint endpoint = co_await cells.endpoint.get();
      const SendPath path =
          co_await send_to_peer(endpoint, sockets_, table_, peer, result.bytes, key);
      if (auto suffix = noise_suffix(source, NoiseKind::handshake_reply))
        log_line("[tarnwick] sent {} to {} ({} bytes) [{}]{}", sent_message_name(result.bytes),
                 endpoint_text(endpoint), result.bytes.size(), send_path_text(path), *suffix);
      break;
    }
    case SessionResult::Type::WriteToTunnelV4:
    case SessionResult::Type::WriteToTunnelV6:
      co_await inbound_policy_step(policy_, table_, *in_.device, sockets_, clock_, key, peer,
                                   result.bytes);
      break;
  }
}

}  // namespace

asio::awaitable<std::optional<PeerState>> stun_owner(PeerTable& table,
                                                     const ice::StunMessage& message,
                                                     std::span<const std::uint8_t> datagram) {
  co_return co_await find_stun_owner(table, message, datagram);
}

asio::awaitable<void> run_udp_receiver(ReceiverInputs inputs) {
  Receiver receiver(std::move(inputs));
  co_await receiver.run();
}

}  // namespace tarnwick_core::dataplane
