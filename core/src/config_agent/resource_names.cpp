/*
 * Resolves resource names concurrently and reports the IPv4 addresses that changed.
 * spawn_resource_dns starts a run, resolve_resource_names gives each name its own task and slot,
 * and the finished run goes through the result sender, to be taken in by report_addresses. An
 * empty address list stands alike for a failure, a timeout and an answer without usable addresses;
 * it is passed along and then skipped, so addresses sent earlier stand.
 */
#include "config_agent/resource_names.hpp"

#include <algorithm>
#include <memory>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "config/log.hpp"
#include "control_msg/client_msg.hpp"
#include "runtime/task.hpp"

namespace tarnwick_core {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;
using namespace asio::experimental::awaitable_operators;

NameLookup system_name_lookup() {
  NameLookup lookup;
  lookup.lookup = [](std::string name, std::chrono::milliseconds limit) {
    return resolver::look_up(std::move(name), limit);
  };
  return lookup;
}

std::vector<std::string> usable_addresses(const std::vector<ip::address>& answers) {
  std::vector<std::string> kept;
  for (const ip::address& answer : answers) {
    if (!answer.is_v4()) continue;
    const std::uint32_t a = answer.to_v4().to_uint();
    const bool excluded =
        a == 0 || (a >> 24) == 127 || (a >> 16) == 0xA9FE || (a >> 28) == 0xE || a == 0xFFFFFFFFu;
    if (excluded) continue;
    std::string text = answer.to_v4().to_string();
    // Duplicates are dropped before the count is checked, so a repeated answer takes none of the
    // kMaxResourceAddresses places; the first ones in answer order are kept.
    if (std::find(kept.begin(), kept.end(), text) != kept.end()) continue;
    kept.push_back(std::move(text));
    if (kept.size() == kMaxResourceAddresses) break;
  }
  return kept;
}

asio::awaitable<NameResult> resolve_resource_name(
    ResourceName entry, const NameLookup& lookup,
    const std::function<void(std::string_view)>& log) {
  const auto executor = co_await asio::this_coro::executor;
  // The lookup keeps the limit itself; the timer holds a replaced one to it as well.
  asio::steady_timer limit(executor, lookup.limit);
  auto looking = lookup.lookup(entry.name, lookup.limit);
  // Capturing by reference works here because this frame holds both the timer and the lambda, and
  // stays suspended until the race is over.
  auto expire = [&]() -> asio::awaitable<void> {
    boost::system::error_code ec;
    // When the lookup wins, the race cancels this wait; the error then lands in `ec` instead of
    // being thrown.
    co_await limit.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  };
  auto timing = expire();
  auto race = std::move(looking) || std::move(timing);
  auto first = co_await std::move(race);
  // Only a limit that ran out took that long; the name servers' own tries may give up first,
  // and that is told as a failure like any other.
  if (first.index() == 1 || (std::get<0>(first).failure == resolver::Failure::kNoAnswer &&
                             std::get<0>(first).waited >= lookup.limit)) {
    log_line_to(log, fmt::format("[tarnwick] resource dns: '{}' took longer than {}s to resolve - "
                                 "leaving its addresses alone",
                                 outside_text(entry.name), lookup.limit.count() / 1000));
    co_return NameResult{entry.resource_id, {}};
  }
  const resolver::Answer& answers = std::get<0>(first);
  if (!answers.ok()) {
    log_line_to(log, fmt::format("[tarnwick] resource dns: '{}' did not resolve ({}) - leaving "
                                 "its addresses alone",
                                 outside_text(entry.name), outside_text(answers.error)));
    co_return NameResult{entry.resource_id, {}};
  }
  co_return NameResult{entry.resource_id, usable_addresses(answers.addresses)};
}

asio::awaitable<void> resolve_resource_names(std::vector<ResourceName> names,
                                             ResultSender<NameRun> results, NameLookup lookup,
                                             std::function<void(std::string_view)> log) {
  const auto executor = co_await asio::this_coro::executor;
  // Sized up front so that each task writes its own element and the vector never grows under them.
  auto run = std::make_shared<NameRun>(names.size());
  std::vector<runtime::Task> lookups;
  lookups.reserve(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    auto one = [](ResourceName entry, const NameLookup& how,
                  const std::function<void(std::string_view)>& sink, std::shared_ptr<NameRun> out,
                  std::size_t at) -> asio::awaitable<void> {
      (*out)[at] = co_await resolve_resource_name(std::move(entry), how, sink);
    };
    lookups.push_back(runtime::Task::spawn(executor, one(names[i], lookup, log, run, i)));
  }
  // The tasks borrow `lookup` and `log` from this frame, so it must not end before the last join;
  // after that no task writes to the run, and it can be moved out.
  for (const runtime::Task& task : lookups) co_await task.join();
  results.send(std::move(*run));
}

bool spawn_resource_dns(const asio::any_io_executor& executor,
                        const std::vector<ResourceName>& names, ResultSender<NameRun> results,
                        NameLookup lookup, std::function<void(std::string_view)> log) {
  if (names.empty()) return false;
  (void)runtime::Task::spawn(executor, resolve_resource_names(names, std::move(results),
                                                              std::move(lookup), std::move(log)));
  return true;
}

namespace {

std::string quoted_list(const std::vector<std::string>& items) {
  std::string text = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) text += ", ";
    text += fmt::format("\"{}\"", items[i]);
  }
  return text + "]";
}

}  // namespace

asio::awaitable<Result<void>> report_addresses(const NameRun& run, ControlSessionState& state,
                                               MessageSender& sender,
                                               const std::function<void(std::string_view)>& log) {
  for (const NameResult& result : run) {
    // The list may have been replaced while the run was going on.
    const bool listed =
        std::any_of(state.resource_names.begin(), state.resource_names.end(),
                    [&](const ResourceName& n) { return n.resource_id == result.resource_id; });
    if (!listed || result.addresses.empty()) continue;
    const auto sent_before = state.sent_addresses.find(result.resource_id);
    // Order counts in this comparison: the same two addresses the other way round are sent again.
    if (sent_before != state.sent_addresses.end() && sent_before->second == result.addresses) {
      continue;
    }
    log_line_to(log, fmt::format("[tarnwick] resource dns: Resource {} resolves to {}",
                                 result.resource_id, quoted_list(result.addresses)));
    const ClientMsg message = client::ResourceAddresses{result.resource_id, result.addresses};
    auto sent = co_await sender.send(message);
    if (!sent) co_return sent;
    // Recorded only after the send succeeded; if noted earlier, a failed send would make later
    // runs skip addresses that never went out.
    state.sent_addresses[result.resource_id] = result.addresses;
  }
  co_return Result<void>{};
}

}  // namespace tarnwick_core
