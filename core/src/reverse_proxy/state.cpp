/*
 * Turns each push of hosted services into running listeners and relays, and supplies the defaults
 * the gateway falls back on when its environment leaves a resource unset. A push runs under the
 * state's async mutex: it replaces the secret, door and service tables, publishes them as one
 * immutable view, and only then compares the running tasks with what is wanted. Requests read that
 * view through a separate short lock, so they never wait for a push. Stopping takes the same
 * mutex, aborts the tasks and publishes an empty view.
 */
#include "reverse_proxy/state.hpp"

#include <sched.h>

#include <algorithm>
#include <memory>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "config/log.hpp"
#include "reverse_proxy/http_listener.hpp"
#include "reverse_proxy/l4_listener.hpp"
#include "reverse_proxy/raw_relay.hpp"
#include "runtime/io_thread.hpp"
#include "util/ip_network.hpp"

namespace tarnwick_core::reverse_proxy {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;

namespace {

constexpr std::string_view kHttpLabel = "HTTP";
constexpr std::string_view kTlsLabel = "TLS-passthrough";

// The CPUs this process may run on, which may be far fewer than the machine has: work
// spread wider only queues for them and crowds out the rest.
std::size_t usable_cpus() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  // The call can fail, for instance where the kernel's CPU mask is larger than cpu_set_t. The
  // fallback may itself report 0 when the count is unknown, hence the floor of 1: pools and loops
  // are sized from this result.
  if (::sched_getaffinity(0, sizeof cpus, &cpus) != 0) {
    return std::max(1u, std::thread::hardware_concurrency());
  }
  return static_cast<std::size_t>(std::max(1, CPU_COUNT(&cpus)));
}

runtime::BlockingPool& password_pool() {
  // Built by the first caller, and its size stays as it was then, even if the process's CPU
  // affinity changes later.
  static runtime::BlockingPool pool(usable_cpus());
  return pool;
}

using ListenerBody = asio::awaitable<void> (*)(ip::tcp::endpoint, GatewayHandle);

// Step 6 and 7 of a push for one listener slot.
void reconcile_listener(const GatewayHandle& state, const asio::any_io_executor& executor,
                        std::optional<ListenerSlot>& slot, std::string_view label,
                        std::optional<ip::tcp::endpoint> wanted, ListenerBody body) {
  const GatewayEnv& env = *state->env;
  if (slot && !wanted) {
    slot->task.abort();
    slot.reset();
    env.write_log(fmt::format(
        "[tarnwick] reverse proxy: stopped {} listener (no more hosted services need it)", label));
    return;
  }
  if (!wanted) return;
  if (slot) {
    if (slot->address == *wanted && !slot->task.finished()) return;
    slot->task.abort();
    // Logged before the reset because the old address lives in the slot.
    env.write_log(fmt::format("[tarnwick] reverse proxy: moving {} listener from {} to {}", label,
                              endpoint_text(slot->address), endpoint_text(*wanted)));
    slot.reset();
  }
  // The body holds its own copy of the handle, so a running listener keeps the state alive.
  // Dropping the other handles therefore does not end it; its task has to be aborted.
  slot = ListenerSlot{runtime::Task::spawn(executor, body(*wanted, state)), *wanted};
  env.write_log(fmt::format("[tarnwick] reverse proxy: started {} listener on {}", label,
                            endpoint_text(*wanted)));
}

}  // namespace

runtime::IoLoops& gateway_loops() {
  static runtime::IoLoops* const loops = [] {
    // With 32 usable CPUs this gives 8 loops, with 2 it gives 2.
    constexpr std::size_t kMostLoops = 8;
    // Released on purpose (see the header); still reachable from here.
    return std::make_unique<runtime::IoLoops>(std::min(usable_cpus(), kMostLoops)).release();
  }();
  return *loops;
}

runtime::BlockingPool& GatewayEnv::blocking_pool() const {
  return pool ? *pool : password_pool();
}

runtime::IoLoops& GatewayEnv::connection_loops() const {
  return loops ? *loops : gateway_loops();
}

ConnectionTable& GatewayEnv::connection_table() const {
  return connections ? *connections : *process_connections();
}

PasswordCheckLimits GatewayEnv::password_checks() const {
  // Zero stands for one check per usable CPU here only; the waiting limits pass through as set.
  return {password_checks_at_once != 0 ? password_checks_at_once : usable_cpus(),
          password_checks_waiting, password_checks_waiting_per_source,
          password_checks_waiting_per_peer};
}

runtime::Clock& GatewayEnv::steady_clock() const {
  return clock ? *clock : runtime::system_clock();
}

void GatewayEnv::write_log(std::string_view line) const {
  log_line_to(log, line);
}

void GatewayEnv::write_visitor_log(const std::string& key, std::string_view line) const {
  // Uses the real steady clock, not the environment's replaceable one, so a substituted clock does
  // not move the log limit. Lines with different text count together when they share a key.
  const auto verdict = visitor_lines->should_log(key, std::chrono::steady_clock::now());
  if (!verdict.log) return;
  write_log(fmt::format("{}{}", line, dataplane::suppressed_suffix(verdict.suppressed)));
}

std::shared_ptr<const RequestView> GatewayState::request_view() const {
  // The caller's copy of the pointer keeps its view alive after a later push has swapped in
  // another.
  std::lock_guard lock(view_mutex_);
  return view_;
}

void GatewayState::publish_request_view() {
  // The copying is done before the lock is taken, so a request waits at most for the pointer swap.
  auto view = std::make_shared<const RequestView>(
      RequestView{gateway_secret, door, {http_services.begin(), http_services.end()}});
  std::lock_guard lock(view_mutex_);
  view_ = std::move(view);
}

std::string endpoint_text(const ip::tcp::endpoint& endpoint) {
  return socket_address_text(ip::udp::endpoint(endpoint.address(), endpoint.port()));
}

bool SlugLess::operator()(std::string_view a, std::string_view b) const {
  // Comparing as unsigned puts bytes above 127 after ASCII whatever the signedness of char. "App"
  // and "app" are each not less than the other, so the maps treat them as one key.
  const auto lower = [](char c) {
    return static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  };
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [&](char x, char y) { return lower(x) < lower(y); });
}

std::string_view resource_host(std::string_view resource_address) {
  // Without a slash, find returns npos and the whole text is kept. The result points into the
  // argument's characters and must not outlive them.
  return resource_address.substr(0, resource_address.find('/'));
}

asio::any_io_executor io_executor(const asio::any_io_executor& executor) {
  asio::any_io_executor inner = executor;
  // Loops because strands can be nested: a strand over a strand over the I/O executor yields the
  // I/O executor. The target is null once the executor is no longer such a strand.
  while (const auto* strand = inner.target<asio::strand<asio::any_io_executor>>()) {
    inner = strand->get_inner_executor();
  }
  return inner;
}

// `push` is held by reference across the waits, so the caller must keep it alive until this ends.
// Nothing suspends after the lock is obtained.
asio::awaitable<void> apply_hosted_services(GatewayHandle state, const HostedServices& push) {
  const GatewayEnv& env = *state->env;
  const auto executor = io_executor(co_await asio::this_coro::executor);
  auto guard = co_await state->mutex.lock();

  // 1, 2. Secret and door.
  state->gateway_secret = push.gateway_secret;
  // Cleared first, so that a push with no door, or with an undecodable key, does not leave the
  // previous door in force.
  state->door.reset();
  if (push.door) {
    if (auto key = decode_door_key(push.door->public_key_b64)) {
      state->door = Door{push.door->sign_in_url, push.door->sign_out_url, *key};
    } else {
      env.write_log(
          "[tarnwick] reverse proxy: the server sent an unusable sign-in key - Services that ask "
          "for a sign-in will be refused");
    }
  }

  // 3. The address both listeners bind.
  std::optional<ip::address> listen_ip = ip::address(ip::address_v4::any());
  if (push.listen_address) {
    boost::system::error_code ec;
    const ip::address parsed = ip::make_address(*push.listen_address, ec);
    if (ec) {
      // With no address, `wanted` yields nothing for both listeners, so running ones are stopped
      // too. The raw relays do not depend on it. A push that names no address keeps the IPv4
      // wildcard.
      listen_ip.reset();
      env.write_log(fmt::format(
          "[tarnwick] reverse proxy: the server sent an unusable listen address {} - not serving "
          "http/TLS-passthrough Services",
          outside_text(*push.listen_address)));
    } else {
      listen_ip = parsed;
    }
  }

  // 4, 5. The tables; a later service with the same key replaces an earlier one.
  std::map<std::string, HostedService, SlugLess> http;
  std::map<std::string, HostedService, SlugLess> tls;
  // Points into `push.services` instead of copying, and is used only within this call.
  std::map<std::int64_t, const HostedService*> raw;
  for (const auto& service : push.services) {
    if (service.mode == "http") {
      http.insert_or_assign(service.slug, service);
    } else if (service.mode == "tls_passthrough") {
      tls.insert_or_assign(service.slug, service);
    } else if (service.mode == "tcp" || service.mode == "udp") {
      raw.insert_or_assign(service.id, &service);
    }
  }
  // The tables must be in place and published before the listeners are reconciled: whether each is
  // needed is read from them, and a new listener's first request must find its services.
  state->http_services = std::move(http);
  state->tls_services = std::move(tls);
  state->publish_request_view();

  // 6, 7. Listeners.
  const auto wanted = [&](bool needed, std::uint16_t port) -> std::optional<ip::tcp::endpoint> {
    if (!listen_ip || !needed) return std::nullopt;
    return ip::tcp::endpoint(*listen_ip, port);
  };
  reconcile_listener(state, executor, state->http_listener_slot, kHttpLabel,
                     wanted(!state->http_services.empty(), push.http_port), &run_http_listener);
  reconcile_listener(state, executor, state->tls_listener_slot, kTlsLabel,
                     wanted(!state->tls_services.empty(), push.l4_port), &run_l4_listener);

  // 8. Raw relays: stop those no longer listed, then refresh or start the rest.
  for (auto it = state->raw_relays.begin(); it != state->raw_relays.end();) {
    // With relays 1, 2 and 3 running and 2, 3 and 4 listed, 1 is stopped here, then 2 and 3 get
    // new rules and 4 is started below.
    if (raw.contains(it->first)) {
      ++it;
      continue;
    }
    it->second.task.abort();
    env.write_log(
        fmt::format("[tarnwick] reverse proxy: stopped raw listener for service {}", it->first));
    // Erasing returns the next entry, which is why the loop header does not advance the iterator.
    it = state->raw_relays.erase(it);
  }
  for (const auto& [id, service] : raw) {
    if (auto running = state->raw_relays.find(id); running != state->raw_relays.end()) {
      // Changes the object the relay already shares, so new rules reach it without a restart.
      running->second.rules->replace(service->ip_rules);
      continue;
    }
    if (!service->public_port) {
      env.write_log(fmt::format(
          "[tarnwick] reverse proxy: service {} is tcp/udp mode but has no public_port, skipping",
          id));
      continue;
    }
    // One object with two holders: the relay reads it, and the handle lets later pushes replace
    // its contents.
    auto rules = std::make_shared<SharedRules>(service->ip_rules);
    runtime::Task task = runtime::Task::spawn(
        executor, run_raw_relay(*service, *service->public_port, rules, state->env));
    state->raw_relays.emplace(id, RawRelayHandle{std::move(task), std::move(rules)});
    env.write_log(
        fmt::format("[tarnwick] reverse proxy: started raw {} listener for service {} on :{}",
                    service->mode, id, *service->public_port));
  }
}

asio::awaitable<void> stop_gateway(GatewayHandle state) {
  auto guard = co_await state->mutex.lock();
  if (state->http_listener_slot) state->http_listener_slot->task.abort();
  if (state->tls_listener_slot) state->tls_listener_slot->task.abort();
  for (auto& [id, relay] : state->raw_relays) relay.task.abort();
  state->http_listener_slot.reset();
  state->tls_listener_slot.reset();
  state->raw_relays.clear();
  state->http_services.clear();
  state->tls_services.clear();
  state->gateway_secret.clear();
  state->door.reset();
  // Without this, requests on connections still open would go on reading the last push's secret
  // and services.
  state->publish_request_view();
}

}  // namespace tarnwick_core::reverse_proxy
