/*
 * Carries out the host operations on the real system. Commands and the forwarding switch run
 * through the blocking pool while the calling coroutine waits; interface lookups and the socket
 * binding are short system calls made directly on the caller's thread, and host names go to the
 * program's resolver. Failures come back as results with the system's text where there is one. The
 * journal, if given, is only passed what callers report: no operation here reports a change by
 * itself.
 */
#include "underlay/host_network.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>
#include <utility>

#include <net/if.h>
#include <sys/socket.h>

#include "config/log.hpp"
#include "os_routes/run_command.hpp"
#include "resolver/resolver.hpp"

namespace tarnwick_core::underlay {

namespace {

namespace asio = boost::asio;

constexpr const char* kIpForward = "/proc/sys/net/ipv4/ip_forward";

class CallbackSocket final : public UnderlaySocket {
 public:
  explicit CallbackSocket(std::function<int()> fd) : fd_(std::move(fd)) {}
  // The callable is asked each time, so the answer follows the socket as it is now. An empty
  // std::function would throw when called, hence the -1.
  int native_fd() const override { return fd_ ? fd_() : -1; }

 private:
  std::function<int()> fd_;
};

std::string system_error_text(int err) {
  return std::system_category().message(err);
}

class SystemHostNetwork final : public HostNetwork {
 public:
  SystemHostNetwork(runtime::BlockingPool& pool, std::shared_ptr<HostChanges> changes)
      : pool_(pool), changes_(std::move(changes)) {}

  // Strings and arguments are taken by value, here and in the other coroutines, because they must
  // live on in the coroutine while it is suspended.
  asio::awaitable<Result<void>> run(std::string program, std::vector<std::string> args) override {
    co_return co_await os_routes::run_command(pool_, std::move(program), std::move(args));
  }

  asio::awaitable<Result<std::string>> output(std::string program,
                                              std::vector<std::string> args) override {
    co_return co_await os_routes::run_command_output(pool_, std::move(program), std::move(args));
  }

  asio::awaitable<Result<std::string>> run_with_input(std::string program,
                                                      std::vector<std::string> args,
                                                      std::string input) override {
    co_return co_await os_routes::run_command_with_input(pool_, std::move(program), std::move(args),
                                                         std::move(input));
  }

  asio::awaitable<Result<std::string>> ip_forwarding() override {
    auto work = []() -> Result<std::string> {
      std::ifstream file(kIpForward);
      if (!file) return fail("{}: {}", kIpForward, system_error_text(errno));
      std::string text;
      // getline drops the line feed, so a switch that is on comes back as "1".
      std::getline(file, text);
      return text;
    };
    co_return co_await pool_.run(std::move(work));
  }

  // `on` is captured by value, as the work runs on the pool and must not refer to the caller's
  // frame.
  asio::awaitable<Result<void>> set_ip_forwarding(bool on) override {
    auto work = [on]() -> Result<void> {
      std::ofstream file(kIpForward);
      if (!file) return fail("{}: {}", kIpForward, system_error_text(errno));
      file << (on ? "1\n" : "0\n");
      // The stream buffers the digit, so the kernel sees it only at the flush. Without it a
      // refused write would surface in the destructor, where nobody could report it.
      file.flush();
      if (!file) return fail("{}: {}", kIpForward, system_error_text(errno));
      return {};
    };
    co_return co_await pool_.run(std::move(work));
  }

  Result<unsigned> interface_index(std::string_view name) override {
    // The lookup takes a C string: a name with a zero byte in it cannot be asked for.
    if (name.find('\0') != std::string_view::npos) return fail("Invalid interface name");
    // A string_view need not end in a zero byte, which if_nametoindex relies on.
    const std::string copy(name);
    const unsigned index = ::if_nametoindex(copy.c_str());
    if (index == 0) return fail("{}", system_error_text(errno));
    return index;
  }

  bool has_interface(unsigned index) override {
    char name[IF_NAMESIZE] = {};
    // The call needs a buffer of IF_NAMESIZE to write to; only whether it succeeds matters here.
    return index != 0 && ::if_indextoname(index, name) != nullptr;
  }

  Result<void> bind_to_device(const UnderlaySocket& socket,
                              std::string_view interface_name) override {
    // For a closed socket the descriptor is -1, which setsockopt refuses, so the caller gets an
    // error.
    return bind_socket_to_device(socket.native_fd(), interface_name);
  }

  asio::awaitable<std::optional<asio::ip::address_v4>> lookup_ipv4(std::string host) override {
    // By the program's resolver, not on the thread of the route commands.
    auto looking = resolver::look_up(std::move(host), kHostLookupLimit, resolver::Family::kIpv4);
    const resolver::Answer found = co_await std::move(looking);
    if (!found.ok()) co_return std::nullopt;
    // Relies on a good answer holding at least one address, and on the IPv4 family asked for
    // above: to_v4 throws for an IPv6 address.
    co_return found.addresses.front().to_v4();
  }

  void log(std::string_view line) override { log_line(line); }

  void before_changes(std::span<const HostChange> changes) override {
    if (changes_) changes_->before(changes);
  }
  void changes_undone(std::span<const HostChange> changes) override {
    if (changes_) changes_->undone(changes);
  }

 private:
  // Waits for the pool, and so for commands and switch writes; lookup_ipv4 does not hand its work
  // to it.
  asio::awaitable<void> settle() override { co_await pool_.drain(); }

  runtime::BlockingPool& pool_;
  std::shared_ptr<HostChanges> changes_;
};

}  // namespace

std::shared_ptr<UnderlaySocket> underlay_socket(std::function<int()> native_fd) {
  return std::make_shared<CallbackSocket>(std::move(native_fd));
}

Result<void> bind_socket_to_device(int fd, std::string_view interface_name) {
  // At most 15 bytes pass, so the copy below fits and `name` keeps a closing zero. A zero byte
  // inside would make the kernel see only the part before it, perhaps another interface's name.
  if (interface_name.size() >= IFNAMSIZ || interface_name.find('\0') != std::string_view::npos) {
    return fail("Invalid interface name");
  }
  char name[IFNAMSIZ] = {};
  std::memcpy(name, interface_name.data(), interface_name.size());
  // An empty name of length zero removes the binding.
  const auto length = static_cast<socklen_t>(interface_name.size());
  if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, length) != 0) {
    return fail("{}", system_error_text(errno));
  }
  return {};
}

std::shared_ptr<HostNetwork> system_host_network(runtime::BlockingPool& pool,
                                                 std::shared_ptr<HostChanges> changes) {
  return std::make_shared<SystemHostNetwork>(pool, std::move(changes));
}

}  // namespace tarnwick_core::underlay
