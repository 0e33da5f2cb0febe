// The packet device on Linux: a /dev/net/tun interface in TUN mode without packet
// information, so reads and writes carry bare IP packets. Addresses, netmask, MTU and flags
// are set with interface ioctls.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <ifaddrs.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "packet_device/family_word.hpp"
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

class TunDevice final : public PacketDevice {
 public:
  TunDevice(const asio::any_io_executor& executor, int read_fd, int write_fd)
      : reader_(executor, read_fd), writer_(executor, write_fd), fd_(read_fd) {}

  asio::awaitable<Result<std::size_t>> recv(std::span<std::uint8_t> buffer) override {
    for (;;) {
      auto got = try_recv(buffer);
      if (!got) co_return std::move(got).take_error();
      if (*got) co_return **got;
      // Only an empty queue waits for readiness: under load every read succeeds at once.
      auto [error] = co_await reader_.async_wait(asio::posix::descriptor_base::wait_read,
                                                 asio::as_tuple(asio::use_awaitable));
      if (error == asio::error::operation_aborted) runtime::detail::throw_cancelled();
      if (error) co_return fail("{}", error.message());
    }
  }

  Result<std::optional<std::size_t>> try_recv(std::span<std::uint8_t> buffer) override {
    if (next_segment_ < read_.segment_count()) {
      return std::optional(read_.write_segment(next_segment_++, buffer));
    }
    for (;;) {
      const ssize_t n = ::read(reader_.native_handle(), large_.data(), large_.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<std::size_t>();
        // The kernel answers EBADFD once the interface behind the descriptor is deleted.
        if (errno == EBADFD) gone_.store(true, std::memory_order_release);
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

  asio::awaitable<Result<std::size_t>> send(std::span<const std::uint8_t> packet) override {
    if (!family_word_for(packet)) {
      co_return fail("invalid input: not an IPv4 or IPv6 packet");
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
    if (coalescer_.append(packet)) co_return packet.size();
    if (auto flushed = co_await flush(); !flushed) co_return std::move(flushed).take_error();
    if (coalescer_.start(packet)) co_return packet.size();
    co_return co_await send(packet);
  }

  std::optional<Result<std::size_t>> try_send_coalesced(
      std::span<const std::uint8_t> packet) override {
    if (coalescer_.append(packet)) return Result<std::size_t>(packet.size());
    if (coalescer_.empty() && coalescer_.start(packet)) return Result<std::size_t>(packet.size());
    return std::nullopt;
  }

  asio::awaitable<Result<void>> flush() override {
    if (coalescer_.empty()) co_return Result<void>{};
    const auto transfer = coalescer_.finish();
    std::array<iovec, 1> parts{iovec{const_cast<std::uint8_t*>(transfer.data()), transfer.size()}};
    auto written = co_await write_parts(parts);
    if (!written) co_return std::move(written).take_error();
    co_return Result<void>{};
  }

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

  bool gone() const override { return gone_.load(std::memory_order_acquire); }

  void close() override {
    std::lock_guard lock(address_mutex_);
    if (closed_.exchange(true, std::memory_order_acq_rel)) return;
    boost::system::error_code ignored;
    reader_.close(ignored);
    writer_.close(ignored);
  }

  asio::posix::stream_descriptor reader_;  // used by the reader task only
  asio::posix::stream_descriptor writer_;  // a second descriptor of the same device
  const int fd_;                           // the reader's, for queries from any thread
  std::atomic<bool> closed_{false};
  std::atomic<bool> gone_{false};
  mutable std::mutex address_mutex_;
  // Every transfer starts with a virtio-net header, and with offloads a read may carry a
  // TCP segment of up to 64 KiB that recv hands out cut into packets, one per call.
  std::vector<std::uint8_t> large_ = std::vector<std::uint8_t>(kLargestRead);
  TcpCoalescer coalescer_;  // the writer's
  OffloadedRead read_;
  std::size_t next_segment_ = 0;
};

}  // namespace

std::string tun_open_error(int err, const std::optional<DeviceNode>& node) {
  if ((err != EACCES && err != EPERM) || !node)
    return fmt::format("failed to open /dev/net/tun: {}", os_text(err));
  return fmt::format(
      "failed to open /dev/net/tun: {} (the device is mode {:04o}, owner {}:{}, and network "
      "capabilities do not bypass file permissions): make it usable with "
      "`sudo chmod 0666 /dev/net/tun`, as the usual udev rule does",
      os_text(err), node->mode, node->owner, node->group);
}

Result<std::shared_ptr<PacketDevice>> create_packet_device(const asio::any_io_executor& executor,
                                                           const PacketDeviceConfig& config) {
  if (config.prefix_length > 32) {
    return fail("invalid tunnel prefix length {}", config.prefix_length);
  }
  if (config.name_template.empty() || config.name_template.size() >= IFNAMSIZ) {
    return fail("invalid interface name template '{}'", config.name_template);
  }
  UniqueFd device(::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC));
  if (device.get() < 0) {
    const int err = errno;
    std::optional<DeviceNode> node;
    struct stat st {};
    if (::stat("/dev/net/tun", &st) == 0) {
      node.emplace();
      node->mode = st.st_mode & 07777;
      const passwd* pw = ::getpwuid(st.st_uid);
      const group* gr = ::getgrgid(st.st_gid);
      node->owner = pw != nullptr ? pw->pw_name : std::to_string(st.st_uid);
      node->group = gr != nullptr ? gr->gr_name : std::to_string(st.st_gid);
    }
    return Error{tun_open_error(err, node)};
  }

  ifreq request{};
  copy_name(request, config.name_template);
  request.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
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
  try {
    return std::shared_ptr<PacketDevice>(
        std::make_shared<TunDevice>(executor, device.release(), second.release()));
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
