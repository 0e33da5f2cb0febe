// The packet device on Linux: a /dev/net/tun interface in TUN mode without packet
// information, so reads and writes carry bare IP packets. Addresses, netmask, MTU and flags
// are set with interface ioctls.
#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "packet_device/family_word.hpp"
#include "packet_device/flow_queue.hpp"
#include "packet_device/offload.hpp"
#include "packet_device/packet_device.hpp"
#include "runtime/wakeup.hpp"

namespace tarnwick_core::packet_device {

namespace asio = boost::asio;

namespace {

std::string os_text(int error) {
  return std::system_category().message(error);
}

class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&&) = delete;
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// The kernel's in6_ifreq, declared here because its header clashes with the C library's.
struct In6Ifreq {
  in6_addr addr;
  std::uint32_t prefix_length;
  int ifindex;
};

void copy_name(ifreq& request, const std::string& name) {
  std::memset(request.ifr_name, 0, IFNAMSIZ);
  std::memcpy(request.ifr_name, name.data(), std::min<std::size_t>(name.size(), IFNAMSIZ - 1));
}

sockaddr_in ipv4_sockaddr(std::uint32_t host_order) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(host_order);
  return address;
}

in6_addr to_in6(const asio::ip::address_v6& address) {
  in6_addr out{};
  const auto bytes = address.to_bytes();
  std::memcpy(out.s6_addr, bytes.data(), bytes.size());
  return out;
}

// Issues one interface ioctl on a fresh datagram socket of `family`.
Result<void> interface_ioctl(int family, unsigned long request, void* argument, const char* what) {
  UniqueFd socket(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (socket.get() < 0) return fail("{}", os_text(errno));
  if (::ioctl(socket.get(), request, argument) < 0) return fail("{}: {}", what, os_text(errno));
  return {};
}

// The largest transfer the kernel makes with segmentation offload: a 64 KiB segment and the
// header in front.
constexpr std::size_t kLargestRead = 65536 + kVnetHeaderSize + 256;

// One queue's side towards us: its descriptor, and the read being handed out packet by
// packet.
class QueueRead {
 public:
  explicit QueueRead(int fd) : unread_(fd), fd_(fd) {}

  // Binds the queue to `executor` for waiting; false when it already is.
  bool attach(const asio::any_io_executor& executor) {
    if (descriptor_) return false;
    descriptor_.emplace(executor, unread_.release());
    return true;
  }
  void close() {
    boost::system::error_code ignored;
    if (descriptor_) descriptor_->close(ignored);
    descriptor_.reset();
    UniqueFd dropped(unread_.release());
    fd_ = -1;
  }
  int fd() const { return fd_; }

  asio::awaitable<Result<std::size_t>> recv(std::span<std::uint8_t> buffer,
                                            std::atomic<bool>& gone) {
    for (;;) {
      auto got = try_recv(buffer, gone);
      if (!got) co_return std::move(got).take_error();
      if (*got) co_return **got;
      if (!descriptor_) co_return fail("{}", os_text(EBADF));
      // Only an empty queue waits for readiness: under load every read succeeds at once.
      auto [error] = co_await descriptor_->async_wait(asio::posix::descriptor_base::wait_read,
                                                      asio::as_tuple(asio::use_awaitable));
      if (error == asio::error::operation_aborted) runtime::detail::throw_cancelled();
      if (error) co_return fail("{}", error.message());
    }
  }

  Result<std::optional<std::size_t>> try_recv(std::span<std::uint8_t> buffer,
                                              std::atomic<bool>& gone) {
    if (next_segment_ < read_.segment_count()) {
      return std::optional(read_.write_segment(next_segment_++, buffer));
    }
    for (;;) {
      const ssize_t n = ::read(fd(), large_.data(), large_.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<std::size_t>();
        // The kernel answers EBADFD once the interface behind the descriptor is deleted.
        if (errno == EBADFD) gone.store(true, std::memory_order_release);
        return fail("{}", os_text(errno));
      }
      const auto bytes = std::span(large_).first(static_cast<std::size_t>(n));
      const auto header = decode_vnet_header(bytes);
      auto read =
          header ? OffloadedRead::make(*header, bytes.subspan(kVnetHeaderSize)) : std::nullopt;
      // A read the kernel framed in a way we cannot cut is dropped like a damaged packet.
      if (!read) continue;
      read_ = *read;
      next_segment_ = 1;
      return std::optional(read_.write_segment(0, buffer));
    }
  }

 private:
  UniqueFd unread_;  // until attached
  int fd_;           // -1 once closed
  std::optional<asio::posix::stream_descriptor> descriptor_;
  // Every transfer starts with a virtio-net header, and with offloads a read may carry a
  // TCP segment of up to 64 KiB that recv hands out cut into packets, one per call.
  std::vector<std::uint8_t> large_ = std::vector<std::uint8_t>(kLargestRead);
  OffloadedRead read_;
  std::size_t next_segment_ = 0;
};

// Writes one whole transfer from a thread that runs no task; waits for room when the queue
// is full, unless `stopping`. The bytes after the virtio-net header that were written.
Result<std::size_t> write_from_thread(int fd, std::span<const std::uint8_t> transfer,
                                      const std::atomic<bool>& stopping) {
  for (;;) {
    const ssize_t n = ::write(fd, transfer.data(), transfer.size());
    if (n >= 0) {
      return static_cast<std::size_t>(n) - std::min(static_cast<std::size_t>(n), kVnetHeaderSize);
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return fail("{}", os_text(errno));
    if (stopping.load(std::memory_order_relaxed)) return fail("{}", os_text(errno));
    pollfd writable{fd, POLLOUT, 0};
    (void)::poll(&writable, 1, 100);
  }
}

// The way to the host through one queue of a multi-queue device. The receive task merges
// packets into segments in the lane's slots and hands each finished transfer over; the lane's
// own thread writes them in that order. Writing a packet to the device runs the host's
// receive work for it (for TCP, the inner connection's) in the writing thread, which is why
// each queue has one: flows written through different queues are taken in by the host on
// different cores. A fixed ring of slots: when all are waiting to be written the receive task
// waits for the oldest.
class WriteLane {
 public:
  static constexpr std::size_t kSlots = 16;

  // Owns `fd`, a descriptor of the lane's queue.
  explicit WriteLane(int fd) : fd_(fd), thread_([this] { write_loop(); }) {}
  WriteLane(const WriteLane&) = delete;
  WriteLane& operator=(const WriteLane&) = delete;
  // Writes what was handed over, then stops.
  ~WriteLane() { stop(); }

  void stop() {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      stopping_ = true;
      abandon_waits_.store(true, std::memory_order_relaxed);
    }
    ready_.notify_one();
    thread_.join();
    UniqueFd closed(fd_);
  }

  // try_send_coalesced's step: merged into the held segment, or one started with nothing
  // held.
  bool try_merge(std::span<const std::uint8_t> packet) {
    TcpCoalescer& held = current().merge;
    return held.append(packet) || (held.empty() && held.start(packet));
  }
  // send_coalesced's step: what is held goes first when `packet` does not continue it.
  void merge(std::span<const std::uint8_t> packet) {
    if (current().merge.append(packet)) return;
    hand_over_held();
    if (current().merge.start(packet)) return;
    send(packet);
  }
  // A packet by itself, after what is held.
  void send(std::span<const std::uint8_t> packet) {
    hand_over_held();
    Slot& slot = current();
    if (!slot.plain) slot.plain = std::make_unique_for_overwrite<std::uint8_t[]>(kLargestRead);
    // A zero header: a complete packet, checksums already right.
    const std::size_t length = std::min(packet.size(), kLargestRead - kVnetHeaderSize);
    std::memset(slot.plain.get(), 0, kVnetHeaderSize);
    std::memcpy(slot.plain.get() + kVnetHeaderSize, packet.data(), length);
    slot.transfer = std::span<const std::uint8_t>(slot.plain.get(), kVnetHeaderSize + length);
    hand_over();
  }
  void hand_over_held() {
    Slot& slot = current();
    if (slot.merge.empty()) return;
    slot.transfer = slot.merge.finish();
    hand_over();
  }
  // The first write error since the last call.
  Result<void> take_error() {
    std::lock_guard lock(mutex_);
    if (!error_) return {};
    return fail("{}", *std::exchange(error_, std::nullopt));
  }

  // Wakes the writer for what was handed over and not yet written.
  void wake() {
    std::lock_guard lock(mutex_);
    if (writer_waiting_ && written_ != handed_) ready_.notify_one();
  }

 private:
  struct Slot {
    TcpCoalescer merge;
    std::unique_ptr<std::uint8_t[]> plain;  // for a packet that merges with nothing
    std::span<const std::uint8_t> transfer;
  };

  // The slot the receive task fills: the one after the last handed over, always free.
  Slot& current() { return slots_[handed_ % kSlots]; }

  // A sleeping writer is woken by the receive task's flush, once a batch of datagrams is
  // through, or by a half-full ring: a wake-up per transfer cost the receive task more than
  // the writes it handed over.
  void hand_over() {
    std::unique_lock lock(mutex_);
    ++handed_;
    if (writer_waiting_ && handed_ - written_ >= kSlots / 2) ready_.notify_one();
    if (handed_ - written_ < kSlots) return;
    sender_waiting_ = true;
    if (writer_waiting_) ready_.notify_one();
    free_.wait(lock, [&] { return handed_ - written_ < kSlots; });
    sender_waiting_ = false;
  }

  void write_loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (written_ == handed_) {
        if (stopping_) return;
        writer_waiting_ = true;
        ready_.wait(lock, [&] { return stopping_ || written_ != handed_; });
        writer_waiting_ = false;
        continue;
      }
      const std::span<const std::uint8_t> transfer = slots_[written_ % kSlots].transfer;
      lock.unlock();
      auto written = write_from_thread(fd_, transfer, abandon_waits_);
      lock.lock();
      if (!written && !error_) error_ = written.error();
      ++written_;
      if (sender_waiting_) free_.notify_one();
    }
  }

  const int fd_;
  std::array<Slot, kSlots> slots_;
  std::mutex mutex_;
  std::condition_variable ready_;  // the writer waits for a transfer
  std::condition_variable free_;   // the receive task waits for a slot
  // Transfers handed over and written so far. handed_ changes on the receive task only, under
  // mutex_, which it may read without.
  std::uint64_t handed_ = 0;
  std::uint64_t written_ = 0;
  bool writer_waiting_ = false;
  bool sender_waiting_ = false;
  bool stopping_ = false;
  std::atomic<bool> abandon_waits_{false};  // a full queue is not waited for once stopping
  std::optional<std::string> error_;
  std::thread thread_;  // last: starts once the rest is ready
};

class TunDevice final : public PacketDevice, public std::enable_shared_from_this<TunDevice> {
 public:
  // `queues` holds a descriptor per queue, `write_fd` a second one of queue 0.
  TunDevice(const asio::any_io_executor& executor, std::vector<UniqueFd> queues, int write_fd)
      : writer_(executor, write_fd), fd_(queues.front().get()) {
    for (auto& fd : queues) reads_.push_back(std::make_unique<QueueRead>(fd.release()));
    reads_.front()->attach(executor);
  }
  ~TunDevice() override { close(); }

  // Opens a write lane per queue from a descriptor of each; on failure the device writes
  // through its one descriptor as before.
  Result<void> open_lanes() {
    if (reads_.size() < 2) return {};
    std::vector<UniqueFd> duplicates;
    for (const auto& read : reads_) {
      UniqueFd fd(::fcntl(read->fd(), F_DUPFD_CLOEXEC, 0));
      if (fd.get() < 0) return fail("failed to duplicate TUN descriptor: {}", os_text(errno));
      duplicates.push_back(std::move(fd));
    }
    for (auto& fd : duplicates) lanes_.push_back(std::make_unique<WriteLane>(fd.release()));
    return {};
  }

  asio::awaitable<Result<std::size_t>> recv(std::span<std::uint8_t> buffer) override {
    co_return co_await reads_.front()->recv(buffer, gone_);
  }

  Result<std::optional<std::size_t>> try_recv(std::span<std::uint8_t> buffer) override {
    return reads_.front()->try_recv(buffer, gone_);
  }

  // Reads of a queue beyond the first, for queue_reader.
  asio::awaitable<Result<std::size_t>> recv_queue(std::size_t index,
                                                  std::span<std::uint8_t> buffer) {
    co_return co_await reads_[index]->recv(buffer, gone_);
  }
  Result<std::optional<std::size_t>> try_recv_queue(std::size_t index,
                                                    std::span<std::uint8_t> buffer) {
    return reads_[index]->try_recv(buffer, gone_);
  }
  void release_queue(std::size_t index) {
    std::lock_guard lock(address_mutex_);
    reads_[index]->close();
  }

  std::size_t queue_count() const override { return reads_.size(); }
  Result<std::shared_ptr<PacketDevice>> queue_reader(
      std::size_t index, const asio::any_io_executor& executor) override;

  asio::awaitable<Result<std::size_t>> send(std::span<const std::uint8_t> packet) override {
    if (!family_word_for(packet)) {
      co_return fail("invalid input: not an IPv4 or IPv6 packet");
    }
    if (!lanes_.empty()) {
      lane_for(packet).send(packet);
      co_return packet.size();
    }
    // What was held back goes first, so the host sees packets in the order they came.
    if (auto flushed = co_await flush(); !flushed) co_return std::move(flushed).take_error();
    // A zero header: a complete packet, checksums already right.
    std::array<std::uint8_t, kVnetHeaderSize> header{};
    std::array<iovec, 2> parts{iovec{header.data(), header.size()},
                               iovec{const_cast<std::uint8_t*>(packet.data()), packet.size()}};
    co_return co_await write_parts(parts);
  }

  asio::awaitable<Result<std::size_t>> send_coalesced(
      std::span<const std::uint8_t> packet) override {
    if (!lanes_.empty()) {
      if (!family_word_for(packet)) co_return fail("invalid input: not an IPv4 or IPv6 packet");
      lane_for(packet).merge(packet);
      co_return packet.size();
    }
    if (coalescer_.append(packet)) co_return packet.size();
    if (auto flushed = co_await flush(); !flushed) co_return std::move(flushed).take_error();
    if (coalescer_.start(packet)) co_return packet.size();
    co_return co_await send(packet);
  }

  std::optional<Result<std::size_t>> try_send_coalesced(
      std::span<const std::uint8_t> packet) override {
    if (!lanes_.empty()) {
      if (lane_for(packet).try_merge(packet)) return Result<std::size_t>(packet.size());
      return std::nullopt;
    }
    if (coalescer_.append(packet)) return Result<std::size_t>(packet.size());
    if (coalescer_.empty() && coalescer_.start(packet)) return Result<std::size_t>(packet.size());
    return std::nullopt;
  }

  // With write lanes, errors of transfers handed over earlier come from a later flush.
  asio::awaitable<Result<void>> flush() override {
    if (!lanes_.empty()) {
      Result<void> outcome;
      for (const auto& lane : lanes_) {
        lane->hand_over_held();
        lane->wake();
        if (auto error = lane->take_error(); !error && outcome) outcome = std::move(error);
      }
      co_return outcome;
    }
    if (coalescer_.empty()) co_return Result<void>{};
    const auto transfer = coalescer_.finish();
    std::array<iovec, 1> parts{iovec{const_cast<std::uint8_t*>(transfer.data()), transfer.size()}};
    auto written = co_await write_parts(parts);
    if (!written) co_return std::move(written).take_error();
    co_return Result<void>{};
  }
  bool gone() const override { return gone_.load(std::memory_order_acquire); }

  Result<std::string> name() const override {
    if (closed_.load(std::memory_order_acquire)) return fail("{}", os_text(EBADF));
    ifreq request{};
    if (::ioctl(fd_, TUNGETIFF, &request) < 0) {
      return fail("{}", os_text(errno));
    }
    return std::string(request.ifr_name, ::strnlen(request.ifr_name, IFNAMSIZ));
  }

  Result<void> add_ipv6_address(const asio::ip::address_v6& address,
                                unsigned prefix_length) override {
    if (prefix_length > 128) {
      return fail("invalid input: IPv6 prefix length {} is above 128", prefix_length);
    }
    std::lock_guard lock(address_mutex_);
    auto index = interface_index();
    if (!index) return std::move(index).take_error();
    In6Ifreq request{to_in6(address), prefix_length, *index};
    return interface_ioctl(AF_INET6, SIOCSIFADDR, &request, "add IPv6 address");
  }

  Result<void> remove_ipv6_address(const asio::ip::address_v6& address) override {
    std::lock_guard lock(address_mutex_);
    auto index = interface_index();
    if (!index) return std::move(index).take_error();
    // The kernel deletes an address only together with its prefix length, which callers do
    // not pass: take it from the interface's own list.
    auto prefix_length = assigned_prefix_length(address);
    if (!prefix_length) return std::move(prefix_length).take_error();
    In6Ifreq request{to_in6(address), *prefix_length, *index};
    return interface_ioctl(AF_INET6, SIOCDIFADDR, &request, "remove IPv6 address");
  }

 private:
  // One transfer from `parts`: the bytes after the virtio-net header that were written.
  template <std::size_t N>
  asio::awaitable<Result<std::size_t>> write_parts(std::array<iovec, N>& parts) {
    for (;;) {
      const ssize_t n = ::writev(writer_.native_handle(), parts.data(), static_cast<int>(N));
      if (n >= 0) {
        co_return static_cast<std::size_t>(n) -
            std::min(static_cast<std::size_t>(n), kVnetHeaderSize);
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) co_return fail("{}", os_text(errno));
      auto [error] = co_await writer_.async_wait(asio::posix::descriptor_base::wait_write,
                                                 asio::as_tuple(asio::use_awaitable));
      if (error == asio::error::operation_aborted) runtime::detail::throw_cancelled();
      if (error) co_return fail("{}", error.message());
    }
  }

  Result<int> interface_index() const {
    auto interface = name();
    if (!interface) return std::move(interface).take_error();
    const unsigned index = ::if_nametoindex(interface->c_str());
    if (index == 0) return fail("{}", os_text(errno));
    return static_cast<int>(index);
  }

  Result<std::uint32_t> assigned_prefix_length(const asio::ip::address_v6& address) const {
    auto interface = name();
    if (!interface) return std::move(interface).take_error();
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) < 0) return fail("{}", os_text(errno));
    const in6_addr wanted = to_in6(address);
    std::optional<std::uint32_t> found;
    for (const ifaddrs* entry = list; entry != nullptr && !found; entry = entry->ifa_next) {
      if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET6) continue;
      if (*interface != entry->ifa_name) continue;
      const auto* have = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
      if (std::memcmp(&have->sin6_addr, &wanted, sizeof wanted) != 0) continue;
      std::uint32_t bits = 128;
      if (entry->ifa_netmask != nullptr) {
        const auto* mask = reinterpret_cast<const sockaddr_in6*>(entry->ifa_netmask);
        bits = 0;
        for (const std::uint8_t byte : mask->sin6_addr.s6_addr) bits += std::popcount(byte);
      }
      found = bits;
    }
    ::freeifaddrs(list);
    if (!found) return fail("remove IPv6 address: {}", os_text(EADDRNOTAVAIL));
    return *found;
  }

  void close() override {
    std::lock_guard lock(address_mutex_);
    if (closed_.exchange(true, std::memory_order_acq_rel)) return;
    // Every descriptor of every queue goes, or the interface would stay.
    for (const auto& lane : lanes_) lane->stop();
    for (const auto& read : reads_) read->close();
    boost::system::error_code ignored;
    writer_.close(ignored);
  }

  WriteLane& lane_for(std::span<const std::uint8_t> packet) {
    return *lanes_[queue_for_packet(packet, lanes_.size())];
  }

  std::vector<std::unique_ptr<QueueRead>> reads_;  // queue 0's read by this device's reader
  asio::posix::stream_descriptor writer_;          // a second descriptor of queue 0
  const int fd_;                                   // queue 0's, for queries from any thread
  std::atomic<bool> closed_{false};
  std::atomic<bool> gone_{false};
  mutable std::mutex address_mutex_;
  TcpCoalescer coalescer_;                         // the writer's, without lanes
  std::vector<std::unique_ptr<WriteLane>> lanes_;  // one per queue when there are several
};

// One further queue of a device, for a reader of its own.
class QueueReader final : public PacketDevice {
 public:
  QueueReader(std::shared_ptr<TunDevice> device, std::size_t index)
      : device_(std::move(device)), index_(index) {}
  ~QueueReader() override { device_->release_queue(index_); }

  asio::awaitable<Result<std::size_t>> recv(std::span<std::uint8_t> buffer) override {
    co_return co_await device_->recv_queue(index_, buffer);
  }
  Result<std::optional<std::size_t>> try_recv(std::span<std::uint8_t> buffer) override {
    return device_->try_recv_queue(index_, buffer);
  }
  asio::awaitable<Result<std::size_t>> send(std::span<const std::uint8_t> packet) override {
    co_return co_await device_->send(packet);
  }
  Result<std::string> name() const override { return device_->name(); }
  Result<void> add_ipv6_address(const asio::ip::address_v6& address,
                                unsigned prefix_length) override {
    return device_->add_ipv6_address(address, prefix_length);
  }
  Result<void> remove_ipv6_address(const asio::ip::address_v6& address) override {
    return device_->remove_ipv6_address(address);
  }
  bool gone() const override { return device_->gone(); }

 private:
  std::shared_ptr<TunDevice> device_;
  std::size_t index_;
};

Result<std::shared_ptr<PacketDevice>> TunDevice::queue_reader(
    std::size_t index, const asio::any_io_executor& executor) {
  if (index == 0 || index >= reads_.size()) return fail("the device has no queue {}", index);
  {
    std::lock_guard lock(address_mutex_);
    if (closed_.load(std::memory_order_acquire)) return fail("{}", os_text(EBADF));
    try {
      if (!reads_[index]->attach(executor)) return fail("queue {} is read already", index);
    } catch (const std::exception& e) {
      return fail("failed to register TUN queue {}: {}", index, e.what());
    }
  }
  return std::shared_ptr<PacketDevice>(std::make_shared<QueueReader>(shared_from_this(), index));
}

}  // namespace

Result<std::shared_ptr<PacketDevice>> create_packet_device(const asio::any_io_executor& executor,
                                                           const PacketDeviceConfig& config) {
  if (config.prefix_length > 32) {
    return fail("invalid tunnel prefix length {}", config.prefix_length);
  }
  if (config.name_template.empty() || config.name_template.size() >= IFNAMSIZ) {
    return fail("invalid interface name template '{}'", config.name_template);
  }
  if (config.queues < 1 || config.queues > kMaxDeviceQueues) {
    return fail("invalid TUN queue count {}", config.queues);
  }
  // Several queues only when asked: a device of one queue is opened as it always was.
  const short flags = static_cast<short>(IFF_TUN | IFF_NO_PI | IFF_VNET_HDR |
                                         (config.queues > 1 ? IFF_MULTI_QUEUE : 0));
  UniqueFd device(::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC));
  if (device.get() < 0) return fail("failed to open /dev/net/tun: {}", os_text(errno));

  ifreq request{};
  copy_name(request, config.name_template);
  request.ifr_flags = flags;
  if (::ioctl(device.get(), TUNSETIFF, &request) < 0) {
    return fail("failed to create TUN device: {}", os_text(errno));
  }
  // Checksum and TCP segmentation offload let the host hand over large TCP segments, which
  // saves a read per packet; a kernel that refuses them still works packet by packet, the
  // header then only framing each transfer.
  (void)::ioctl(device.get(), TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6);
  const std::string name(request.ifr_name, ::strnlen(request.ifr_name, IFNAMSIZ));

  ifreq address_request{};
  copy_name(address_request, name);
  const auto address = ipv4_sockaddr(config.address.to_uint());
  std::memcpy(&address_request.ifr_addr, &address, sizeof address);
  if (auto done = interface_ioctl(AF_INET, SIOCSIFADDR, &address_request, "set address"); !done) {
    return std::move(done).take_error();
  }

  ifreq mask_request{};
  copy_name(mask_request, name);
  const std::uint32_t mask_bits =
      config.prefix_length == 0 ? 0 : ~std::uint32_t{0} << (32 - config.prefix_length);
  const auto mask = ipv4_sockaddr(mask_bits);
  std::memcpy(&mask_request.ifr_netmask, &mask, sizeof mask);
  if (auto done = interface_ioctl(AF_INET, SIOCSIFNETMASK, &mask_request, "set netmask"); !done) {
    return std::move(done).take_error();
  }

  ifreq mtu_request{};
  copy_name(mtu_request, name);
  mtu_request.ifr_mtu = static_cast<int>(config.mtu);
  if (auto done = interface_ioctl(AF_INET, SIOCSIFMTU, &mtu_request, "set MTU"); !done) {
    return std::move(done).take_error();
  }

  ifreq flags_request{};
  copy_name(flags_request, name);
  if (auto done = interface_ioctl(AF_INET, SIOCGIFFLAGS, &flags_request, "read flags"); !done) {
    return std::move(done).take_error();
  }
  flags_request.ifr_flags |= IFF_UP | IFF_RUNNING;
  if (auto done = interface_ioctl(AF_INET, SIOCSIFFLAGS, &flags_request, "bring up"); !done) {
    return std::move(done).take_error();
  }

  // Reader and writer each get a descriptor of their own, so that the two tasks never share
  // one Asio descriptor object.
  UniqueFd second(::fcntl(device.get(), F_DUPFD_CLOEXEC, 0));
  if (second.get() < 0) return fail("failed to duplicate TUN descriptor: {}", os_text(errno));
  std::vector<UniqueFd> queues;
  queues.push_back(std::move(device));
  // Each further queue is another open of the device by its name.
  while (queues.size() < config.queues) {
    UniqueFd queue(::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC));
    if (queue.get() < 0) return fail("failed to open /dev/net/tun: {}", os_text(errno));
    ifreq attach{};
    copy_name(attach, name);
    attach.ifr_flags = flags;
    if (::ioctl(queue.get(), TUNSETIFF, &attach) < 0) {
      return fail("failed to add TUN queue {}: {}", queues.size(), os_text(errno));
    }
    queues.push_back(std::move(queue));
  }
  try {
    auto created = std::make_shared<TunDevice>(executor, std::move(queues), second.release());
    if (auto lanes = created->open_lanes(); !lanes) return std::move(lanes).take_error();
    return std::shared_ptr<PacketDevice>(std::move(created));
  } catch (const std::exception& e) {
    return fail("failed to register TUN device: {}", e.what());
  }
}

asio::awaitable<Result<void>> PacketDevice::flush() {
  co_return Result<void>{};
}

InterfaceName interface_name_or_fallback(const Result<std::string>& name) {
  if (name) return {*name, std::nullopt};
  return {std::string(kFallbackInterfaceName),
          fmt::format("[tarnwick] failed to read TUN interface name, defaulting to '{}': {}",
                      kFallbackInterfaceName, name.error())};
}

}  // namespace tarnwick_core::packet_device
