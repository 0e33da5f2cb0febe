// What the exit-node, route and address-translation code needs of the host: its routing and
// packet-filter tools, the forwarding switch, interface names, the peer socket's interface
// binding, name lookups and the log. One seam, so that the
// command sequences can be checked without touching a real routing table; the system
// implementation runs the tools and lookups on the blocking pool.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include "runtime/blocking_pool.hpp"
#include "underlay/host_changes.hpp"
#include "util/result.hpp"

namespace tarnwick_core::underlay {

// How long a relay's host name may take to resolve: a name server that never answers holds
// only that lookup, as long as the control channel waits for its own.
inline constexpr std::chrono::milliseconds kHostLookupLimit{10'000};

// The IPv4 peer socket as the underlay sees it. The data plane owns the socket (a
// Boost.Asio UDP socket or a raw descriptor) and hands in a way to reach its descriptor.
class UnderlaySocket {
 public:
  virtual ~UnderlaySocket() = default;
  // The socket's descriptor, or -1 once it is closed.
  virtual int native_fd() const = 0;
};

// Wraps a callable that yields the descriptor, e.g.
// `underlay_socket([s = sockets] { return s->ipv4_socket.native_handle(); })`.
std::shared_ptr<UnderlaySocket> underlay_socket(std::function<int()> native_fd);

// Binds the socket's traffic to the named interface (SO_BINDTODEVICE), or removes the
// binding when the name is empty. The error is the system's text.
Result<void> bind_socket_to_device(int fd, std::string_view interface_name);

class HostNetwork {
 public:
  virtual ~HostNetwork() = default;

  // The command runner: success or the command's trimmed standard error.
  virtual boost::asio::awaitable<Result<void>> run(std::string program,
                                                   std::vector<std::string> args) = 0;
  // The command's standard output.
  virtual boost::asio::awaitable<Result<std::string>> output(std::string program,
                                                             std::vector<std::string> args) = 0;
  // The command with `input` as its standard input (`nft -f -`); its standard output.
  virtual boost::asio::awaitable<Result<std::string>> run_with_input(std::string program,
                                                                     std::vector<std::string> args,
                                                                     std::string input) = 0;
  // The kernel's IPv4 forwarding switch as its file reads ("1\n" when on), and setting it.
  virtual boost::asio::awaitable<Result<std::string>> ip_forwarding() = 0;
  virtual boost::asio::awaitable<Result<void>> set_ip_forwarding(bool on) = 0;
  // The interface's index; "Invalid interface name" for a name the lookup cannot take.
  virtual Result<unsigned> interface_index(std::string_view name) = 0;
  // Whether an interface of that index exists.
  virtual bool has_interface(unsigned index) = 0;
  // bind_socket_to_device on the socket's descriptor.
  virtual Result<void> bind_to_device(const UnderlaySocket& socket,
                                      std::string_view interface_name) = 0;
  // The first IPv4 address the program's resolver gives for `host` within kHostLookupLimit;
  // none on any error.
  virtual boost::asio::awaitable<std::optional<boost::asio::ip::address_v4>> lookup_ipv4(
      std::string host) = 0;
  virtual void log(std::string_view line) = 0;
  // Returns once the commands and switches handed over before the call have ended, even
  // those whose caller was aborted meanwhile: teardown's clean-up must come after them, or a
  // late rule load or forwarding switch would outlive it.
  virtual boost::asio::awaitable<void> settle() { co_return; }
  // The journal of host changes: told before each change and after the tunnel undid one.
  // Nothing keeps them by default.
  virtual void before_changes(std::span<const HostChange> changes) { (void)changes; }
  virtual void changes_undone(std::span<const HostChange> changes) { (void)changes; }
  void before_change(const HostChange& change) { before_changes({&change, 1}); }
  void change_undone(const HostChange& change) { changes_undone({&change, 1}); }
};

// The real host: commands and lookups on `pool` (which must outlive the result), lines to
// the process log, changes told to `changes` when there is one.
std::shared_ptr<HostNetwork> system_host_network(runtime::BlockingPool& pool,
                                                 std::shared_ptr<HostChanges> changes = nullptr);

}  // namespace tarnwick_core::underlay
