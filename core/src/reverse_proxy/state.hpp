// The service gateway: publishes services of this device's network to the deployment. The
// coordination server pushes what to publish (hosted_services); apply_hosted_services makes
// GatewayState and the running listeners match each push, stop_gateway ends them all.
//
//  - one HTTP listener for the "http" services, routed by the first label of Host
//    (http_listener.hpp, request handling in http_request.hpp);
//  - one TLS pass-through listener for the "tls_passthrough" services, routed by the first
//    label of the ClientHello's server name (l4_listener.hpp);
//  - one raw relay per "tcp" or "udp" service on its own public port (raw_relay.hpp).
//
// GatewayState lives behind one async mutex. The control connection is its only writer;
// listener and connection tasks hold the shared handle and copy what they need under the
// lock, never holding it across network I/O, so a push applies to the next request. What an
// HTTP request reads (secret, door, services) each push also publishes as one immutable
// RequestView, which a request takes without queueing on the mutex (see there).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "config_agent/hosted_services.hpp"
#include "dataplane/log_limiter.hpp"
#include "reverse_proxy/connection_table.hpp"
#include "reverse_proxy/door.hpp"
#include "reverse_proxy/password_gate.hpp"
#include "reverse_proxy/rules.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/clock.hpp"
#include "runtime/task.hpp"

namespace tarnwick_core::runtime {
class IoLoops;
}

namespace tarnwick_core::reverse_proxy {

// The process's event loops for the gateway's TCP connections, one thread each, as many as
// the CPUs the process may run on (at most 8), made at first use and never destroyed: a
// connection's task holds parts of the gateway until it ends, which may be while the process
// exits.
runtime::IoLoops& gateway_loops();

// What the gateway runs on besides its executor; fixed for the gateway's life. Tests shorten
// the times.
struct GatewayEnv {
  // Password checks; when null, a process-wide pool of their own with a thread per CPU the
  // process may use, so that they never hold up the tunnel's other blocking work (route
  // commands, lookups).
  runtime::BlockingPool* pool = nullptr;
  runtime::Clock* clock = nullptr;  // the credential cache's clock; the system's when null
  // The event loops the TCP listeners' connections are served on; when null, the process's
  // (gateway_loops()).
  runtime::IoLoops* loops = nullptr;
  std::function<void(std::string_view)> log;  // the process log when empty

  std::chrono::milliseconds bind_retry{5000};
  // An HTTP connection with no progress for this long is closed (waiting for a request
  // included); the resource may stay silent this long at any step of a relayed request.
  std::chrono::milliseconds http_idle_timeout{60'000};
  // A request body must come at `min_body_rate` bytes a second on average once
  // `body_rate_grace` has passed, counting only the time spent waiting for the visitor's
  // bytes; a slower one is ended as unreadable. A body sent a byte now and then would
  // otherwise hold its connection, and a resource, for as long as the visitor likes. 0: no
  // minimum.
  std::uint64_t min_body_rate = 1024;
  std::chrono::milliseconds body_rate_grace{10'000};
  std::chrono::milliseconds upstream_timeout{300'000};
  // The TLS pass-through wait for a ClientHello: per read, and for the whole hello.
  std::chrono::milliseconds hello_read_timeout{5000};
  std::chrono::milliseconds hello_total_timeout{10'000};
  // UDP relay sessions: the reaper's period and the idle time after which it drops one.
  std::chrono::milliseconds udp_reap_interval{30'000};
  std::chrono::milliseconds udp_idle_limit{120'000};
  // Back-off after an accept error (such as running out of descriptors); it doubles while
  // errors go on, up to a second.
  std::chrono::milliseconds accept_error_pause{100};
  // What every listener (HTTP, TLS pass-through, each raw TCP relay) and every UDP relay
  // holds open, within one budget of descriptors; the process's when null.
  std::shared_ptr<ConnectionTable> connections{};
  // The lookup of a resource's name (by the program's resolver), and then the connect to the
  // resource: each may take this long. A lookup that runs out of it is logged at most once a
  // minute per name (visitor_lines).
  std::chrono::milliseconds connect_timeout{10'000};
  // A raw TCP relay connection that has carried no byte either way for this long is closed:
  // ten minutes, long enough for a session left alone for a while, short enough that idle
  // connections do not pile up. 0: no limit.
  std::chrono::milliseconds raw_tcp_idle_timeout{600'000};

  // Password verifications of each HTTP listener: how many run at once (0: one per CPU the
  // process may use) and how many may wait, in all, per visitor address of a peer, and per
  // TCP peer.
  std::size_t password_checks_at_once = 0;
  std::size_t password_checks_waiting = 64;
  std::size_t password_checks_waiting_per_source = 8;
  std::size_t password_checks_waiting_per_peer = 32;

  // Lines a visitor can cause once per connection, request or datagram go through here: at
  // most one a minute per key (the line itself unless given), the next one saying how many
  // were held back. Whoever reaches a listener can open connections as fast as they like.
  std::shared_ptr<dataplane::LogLimiter<std::string>> visitor_lines =
      std::make_shared<dataplane::LogLimiter<std::string>>();

  runtime::BlockingPool& blocking_pool() const;
  runtime::IoLoops& connection_loops() const;
  ConnectionTable& connection_table() const;
  PasswordCheckLimits password_checks() const;
  runtime::Clock& steady_clock() const;
  void write_log(std::string_view line) const;
  void write_visitor_log(const std::string& line) const { write_visitor_log(line, line); }
  void write_visitor_log(const std::string& key, std::string_view line) const;
};

// Orders slugs as host names compare (RFC 9110): without regard to ASCII case, so that
// "App.example.net" and a server name "DB.example.net" find the services "app" and "db".
struct SlugLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const;
};

// A running HTTP or TLS pass-through listener and the address it was started for.
struct ListenerSlot {
  runtime::Task task;
  boost::asio::ip::tcp::endpoint address;
};

// A running raw relay and the rule list it reads; each push replaces the rules.
struct RawRelayHandle {
  runtime::Task task;
  std::shared_ptr<SharedRules> rules;
};

// What the HTTP request handling reads of the state, as the latest push (or stop_gateway)
// left it. Each push publishes a new one while it holds the state's mutex, and a request
// step takes the current one, so a push still applies to the next step of any request, and
// work in flight keeps what it read. Requests do not take the async mutex itself: its waiters
// are handed the lock through the runtime's queue, and with two runtime threads serving
// requests that hand-off turned into a convoy that held up a third of all requests.
struct RequestView {
  std::string gateway_secret;  // empty: every request is refused
  std::optional<Door> door;
  std::map<std::string, HostedService, SlugLess> http_services;  // by slug
};

struct GatewayState {
  explicit GatewayState(GatewayEnv gateway_env = {})
      : env(std::make_shared<const GatewayEnv>(std::move(gateway_env))) {}

  const std::shared_ptr<const GatewayEnv> env;

  runtime::AsyncMutex mutex;
  // Everything below is read and written under `mutex` only.
  std::string gateway_secret;  // empty until the first push: every request is refused
  std::optional<Door> door;
  std::optional<ListenerSlot> http_listener_slot;
  std::optional<ListenerSlot> tls_listener_slot;
  std::map<std::string, HostedService, SlugLess> http_services;  // by slug
  std::map<std::string, HostedService, SlugLess> tls_services;
  std::map<std::int64_t, RawRelayHandle> raw_relays;  // by service id

  // The current view for a request step; never waits on `mutex`.
  std::shared_ptr<const RequestView> request_view() const;
  // Publishes the fields above as the new view; called with `mutex` held.
  void publish_request_view();

 private:
  mutable std::mutex view_mutex_;  // held only to copy or swap the pointer
  std::shared_ptr<const RequestView> view_ = std::make_shared<const RequestView>();
};

using GatewayHandle = std::shared_ptr<GatewayState>;

// Applies one push whole, under the lock: secret, door, tables, then starts, moves and stops
// listeners and relays. Problems are logged; nothing fails.
boost::asio::awaitable<void> apply_hosted_services(GatewayHandle state, const HostedServices& push);

// Aborts both listeners and every relay and clears the state. Connections already accepted
// run until they end.
boost::asio::awaitable<void> stop_gateway(GatewayHandle state);

// "1.2.3.4:80", "[::]:443".
std::string endpoint_text(const boost::asio::ip::tcp::endpoint& endpoint);

// The host part of a resource address ("10.1.2.3/32" -> "10.1.2.3").
std::string_view resource_host(std::string_view resource_address);

// The executor under the strand a task runs on: each task the gateway starts gets a strand
// of its own rather than one nested in its spawner's.
boost::asio::any_io_executor io_executor(const boost::asio::any_io_executor& executor);

}  // namespace tarnwick_core::reverse_proxy
