// Per-link DNS through systemd-resolved, the Linux hand-over of the mesh names: when resolved
// runs, the tunnel link's DNS server becomes the tunnel address and its domains the mesh
// domain and the pushed names, as routing-only ("~") domains, so only those names go to the
// mesh resolver. Set only once the resolver answers (a system pointed at a silent address
// loses those names), kept in step with each reconcile of the resolver files, and reverted
// at teardown. Without resolved the resolver files are the only hand-over.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include "runtime/blocking_pool.hpp"
#include "util/result.hpp"

namespace tarnwick_core::tunnel {

inline constexpr const char* kResolvectlProgram = "/usr/bin/resolvectl";
inline constexpr const char* kBusctlProgram = "/usr/bin/busctl";

// Runs a program with its arguments; its standard output or the error text.
using LinkDnsRunner = std::function<boost::asio::awaitable<Result<std::string>>(
    std::string program, std::vector<std::string> args)>;

// A runner of the real programs on `pool`.
LinkDnsRunner system_link_dns_runner(runtime::BlockingPool& pool);

// One run's per-link DNS. Every call but mark_answering is made under the resolver lock.
struct LinkDns {
  LinkDnsRunner run;
  std::string resolvectl = kResolvectlProgram;  // moved only by tests
  // Set by the resolver once it listens; nothing is set on the link before.
  std::atomic<bool> answering{false};
  std::optional<bool> resolved_runs;  // asked once per run
  bool applied = false;
  std::vector<std::string> applied_domains;
};

// `resolvectl` present and the name org.freedesktop.resolve1 owned on the system bus.
boost::asio::awaitable<bool> resolved_runs(const LinkDnsRunner& run, const std::string& resolvectl);

// The "~" routing domains for the wanted resolver names, in their order.
std::vector<std::string> routing_domains(const std::vector<std::string>& names);

// What apply_link_dns found: the resolver does not answer yet, resolved does not run (the
// resolver files are the hand-over), the link carries the mesh's DNS, or setting it failed
// (`failure` says why, as logged).
struct LinkDnsOutcome {
  enum class State { waiting, no_resolved, set, failed };
  State state = State::waiting;
  std::string failure;
};

// Sets the link's DNS server and domains when the resolver answers and resolved runs, and
// again only when the domains changed. Failures are logged.
boost::asio::awaitable<LinkDnsOutcome> apply_link_dns(
    LinkDns& link, const std::string& interface_name, const boost::asio::ip::address_v4& address,
    const std::vector<std::string>& names, const std::function<void(std::string_view)>& log);

// Undoes apply_link_dns, when it set anything.
boost::asio::awaitable<void> revert_link_dns(LinkDns& link, const std::string& interface_name,
                                             const std::function<void(std::string_view)>& log);

}  // namespace tarnwick_core::tunnel
