// The data plane's window onto the host's IP stack: a TUN interface that hands over the
// packets local programs send into the mesh and takes the packets that arrive from peers.
// Packets cross this interface bare, from the first byte of the IP header.
//
// Owned through a shared_ptr: the running tunnel, the TUN reader and the receiver each hold
// one, and the device closes when the last holder lets go. recv (one reader task) and send
// (one receiver task) may run at the same time; the address calls may run alongside both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>

#include "util/result.hpp"

namespace tarnwick_core::packet_device {

class PacketDevice {
 public:
  virtual ~PacketDevice() = default;

  // Waits for one packet and writes it to the start of `buffer`; returns its length. A
  // packet longer than the buffer is cut to the buffer's length. Throws operation_aborted
  // when the task is cancelled while waiting.
  virtual boost::asio::awaitable<Result<std::size_t>> recv(std::span<std::uint8_t> buffer) = 0;
  // recv without the wait: nothing when no packet is queued. The reader sends what it has
  // gathered once this comes back empty, before it waits.
  virtual Result<std::optional<std::size_t>> try_recv(std::span<std::uint8_t> buffer) = 0;
  // Writes one complete IPv4 or IPv6 packet; returns the bytes written. An empty packet or
  // one of another IP version is refused and nothing is written.
  virtual boost::asio::awaitable<Result<std::size_t>> send(
      std::span<const std::uint8_t> packet) = 0;
  // Like send, but a TCP packet may be kept back to be merged with the packets that follow
  // it into one larger segment for the host, which then takes a burst with fewer writes and
  // acknowledges it once. flush() writes whatever is kept; the sender calls it before it
  // waits for more. Errors of kept packets come from the call that writes them.
  virtual boost::asio::awaitable<Result<std::size_t>> send_coalesced(
      std::span<const std::uint8_t> packet) {
    return send(packet);
  }
  // send_coalesced without writing or waiting: the packet merged into the held segment, or
  // a new one started with nothing held. None when that cannot be: nothing was done, and the
  // caller uses send_coalesced. Spares the per-packet path a coroutine frame.
  virtual std::optional<Result<std::size_t>> try_send_coalesced(
      std::span<const std::uint8_t> packet) {
    (void)packet;
    return std::nullopt;
  }
  virtual boost::asio::awaitable<Result<void>> flush();
  // The interface name the OS gave the device.
  virtual Result<std::string> name() const = 0;
  // Prefix lengths above 128 are refused without touching the interface.
  virtual Result<void> add_ipv6_address(const boost::asio::ip::address_v6& address,
                                        unsigned prefix_length) = 0;
  virtual Result<void> remove_ipv6_address(const boost::asio::ip::address_v6& address) = 0;
  // Closes the interface now, whoever still holds the device: a new run must be able to
  // create its interface right after a stop. Later calls fail. Call it only once no task
  // waits in recv or send.
  virtual void close() {}
  // The interface was removed under the device (`ip link del`): every read will fail from
  // now on, and only a new device helps.
  virtual bool gone() const { return false; }
};

struct PacketDeviceConfig {
  boost::asio::ip::address_v4 address;
  unsigned prefix_length = 32;
  unsigned mtu = 1280;
  // The kernel replaces %d with the first free unit number.
  std::string name_template = "utun%d";
};

// The error of an open of /dev/net/tun that failed with `err`. When the device refused this
// user (mode 0600 root on a machine without the usual udev rule), the text names the device's
// mode and owner and the fix: the helper's capabilities do not bypass file permissions.
// `mode`, `owner` and `group` describe the device when it could be looked at.
struct DeviceNode {
  unsigned mode = 0;  // permission bits
  std::string owner;
  std::string group;
};
std::string tun_open_error(int err, const std::optional<DeviceNode>& node);

// Creates the interface, gives it the IPv4 address with the netmask of the prefix length,
// sets the MTU and brings it up. Blocks: run it on the blocking pool. The device's I/O then
// runs on `executor`.
Result<std::shared_ptr<PacketDevice>> create_packet_device(
    const boost::asio::any_io_executor& executor, const PacketDeviceConfig& config);

// The name every route, resolver file and address-translation rule of a run refers to: the
// device's own name, or "tarnwick0" when it cannot be read, together with the line to log
// in that case.
inline constexpr std::string_view kFallbackInterfaceName = "tarnwick0";
struct InterfaceName {
  std::string name;
  std::optional<std::string> log_line;
};
InterfaceName interface_name_or_fallback(const Result<std::string>& name);

}  // namespace tarnwick_core::packet_device
