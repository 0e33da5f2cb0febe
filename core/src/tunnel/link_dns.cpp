/*
 * Points systemd-resolved at a resolver address for one network interface and takes that back, by
 * running resolvectl through a replaceable runner. apply_link_dns first finds out whether resolved
 * runs, then sets the link's DNS server, then its routing domains; revert_link_dns undoes both
 * with one command. What was done so far is kept in the caller's LinkDns, so repeated calls run
 * only the commands still needed. Failures are logged, and apply_link_dns also returns them in its
 * outcome.
 */
#include "tunnel/link_dns.hpp"

#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "config/log.hpp"
#include "os_routes/run_command.hpp"

namespace tarnwick_core::tunnel {

namespace asio = boost::asio;

LinkDnsRunner system_link_dns_runner(runtime::BlockingPool& pool) {
  // The runner holds a reference to the pool, so the pool must outlive it and each coroutine it
  // started.
  return [&pool](std::string program,
                 std::vector<std::string> args) -> asio::awaitable<Result<std::string>> {
    co_return co_await os_routes::run_command_output(pool, std::move(program), std::move(args));
  };
}

asio::awaitable<bool> resolved_runs(const LinkDnsRunner& run, const std::string& resolvectl) {
  std::error_code ec;
  // With the error_code overload a failed lookup does not throw; it counts as no resolvectl.
  if (!std::filesystem::exists(resolvectl, ec)) co_return false;
  // Asked of the bus itself: resolvectl would start resolved through bus activation.
  std::vector<std::string> args{"--system",
                                "call",
                                "org.freedesktop.DBus",
                                "/org/freedesktop/DBus",
                                "org.freedesktop.DBus",
                                "NameHasOwner",
                                "s",
                                "org.freedesktop.resolve1"};
  auto answer = co_await run(kBusctlProgram, std::move(args));
  // busctl prints a boolean reply as its type and value, "b true"; a failed call counts as not
  // running.
  co_return answer && answer->starts_with("b true");
}

std::vector<std::string> routing_domains(const std::vector<std::string>& names) {
  std::vector<std::string> domains;
  domains.reserve(names.size());
  // The "~" makes a domain routing-only: "mesh" becomes "~mesh", which steers lookups under mesh
  // to this link without making it a search suffix.
  for (const std::string& name : names) domains.push_back("~" + name);
  return domains;
}

namespace {

std::string joined(const std::vector<std::string>& items) {
  std::string text;
  for (const std::string& item : items) {
    if (!text.empty()) text += ", ";
    text += item;
  }
  return text;
}

}  // namespace

asio::awaitable<LinkDnsOutcome> apply_link_dns(LinkDns& link, const std::string& interface_name,
                                               const asio::ip::address_v4& address,
                                               const std::vector<std::string>& names,
                                               const std::function<void(std::string_view)>& log) {
  using State = LinkDnsOutcome::State;
  if (!link.answering.load(std::memory_order_acquire)) co_return LinkDnsOutcome{};
  // Asked once per LinkDns: either answer is kept, so the bus call and the log line below are not
  // repeated on later calls.
  if (!link.resolved_runs) {
    link.resolved_runs = co_await resolved_runs(link.run, link.resolvectl);
    if (!*link.resolved_runs) {
      log_line_to(log,
                  "[tarnwick] systemd-resolved is not running - the resolver files are the "
                  "only way the system finds the mesh resolver");
    }
  }
  if (!*link.resolved_runs) co_return LinkDnsOutcome{State::no_resolved, {}};
  std::vector<std::string> domains = routing_domains(names);
  // The comparison is by order too: the same names in another order run the domain command again.
  if (link.applied && domains == link.applied_domains) co_return LinkDnsOutcome{State::set, {}};

  const auto failed = [&log](std::string failure) {
    log_line_to(log, "[tarnwick] " + failure);
    return LinkDnsOutcome{State::failed, std::move(failure)};
  };
  if (!link.applied) {
    std::vector<std::string> args{"dns", interface_name, address.to_string()};
    auto set = co_await link.run(link.resolvectl, std::move(args));
    if (!set) {
      co_return failed(fmt::format("resolvectl dns {} failed: {}", interface_name, set.error()));
    }
    // Set before the domains are tried: if that step fails, revert_link_dns still has a server to
    // undo, and the next apply goes straight to the domain command.
    link.applied = true;
  }
  std::vector<std::string> args{"domain", interface_name};
  args.insert(args.end(), domains.begin(), domains.end());
  auto set = co_await link.run(link.resolvectl, std::move(args));
  if (!set) {
    co_return failed(fmt::format("resolvectl domain {} failed: {}", interface_name, set.error()));
  }
  // Stored only after success, so a failed domain command leaves the old list and a changed one is
  // tried again.
  link.applied_domains = std::move(domains);
  log_line_to(log, fmt::format("[tarnwick] resolvectl: {} -> {} on {}", joined(names),
                               address.to_string(), interface_name));
  co_return LinkDnsOutcome{State::set, {}};
}

asio::awaitable<void> revert_link_dns(LinkDns& link, const std::string& interface_name,
                                      const std::function<void(std::string_view)>& log) {
  if (!link.applied) co_return;
  // Cleared before the command is awaited, so a second revert returns at once, even after a
  // failure, and a later apply sets server and domains afresh.
  link.applied = false;
  link.applied_domains.clear();
  std::vector<std::string> args{"revert", interface_name};
  auto reverted = co_await link.run(link.resolvectl, std::move(args));
  if (!reverted) {
    log_line_to(log, fmt::format("[tarnwick] resolvectl revert {} failed: {}", interface_name,
                                 reverted.error()));
    co_return;
  }
  log_line_to(log, fmt::format("[tarnwick] resolvectl: reverted {}", interface_name));
}

}  // namespace tarnwick_core::tunnel
