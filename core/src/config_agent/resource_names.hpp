// Names of the resources this device routes for the mesh, resolved here because only this
// device's network knows them: every name is looked up through the program's resolver, which
// follows the system's configuration (so split DNS applies), and a resource's usable IPv4 addresses
// are sent to the server whenever they differ from what was last sent on the connection. A name
// that fails to resolve leaves the server's addresses for it alone.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "config_agent/dispatch.hpp"
#include "config_agent/push_records.hpp"
#include "config_agent/session_state.hpp"
#include "resolver/resolver.hpp"
#include "util/result.hpp"

namespace tarnwick_core {

inline constexpr std::size_t kMaxResourceAddresses = 8;
inline constexpr auto kResourceLookupLimit = std::chrono::seconds(5);

// How a name is looked up, and how long the lookup may take: the program's resolver (the
// system's hosts file, nsswitch order and name servers, split DNS included) by default, each
// name of a run with its own limit from its own start. Tests replace both.
struct NameLookup {
  std::function<boost::asio::awaitable<resolver::Answer>(std::string name,
                                                         std::chrono::milliseconds limit)>
      lookup;
  std::chrono::milliseconds limit = kResourceLookupLimit;
};
NameLookup system_name_lookup();

// The answers a resource may be reached at, in the resolver's order: IPv4 only, none of
// 0.0.0.0, 127/8, 169.254/16, 224/4 and 255.255.255.255, each once, at most 8.
std::vector<std::string> usable_addresses(const std::vector<boost::asio::ip::address>& answers);

// One name; never fails: a failure or time-out is logged and gives an empty list.
boost::asio::awaitable<NameResult> resolve_resource_name(
    ResourceName entry, const NameLookup& lookup, const std::function<void(std::string_view)>& log);

// One run: every name looked up at once, the results in the order of `names` handed to the
// session (dropped when it has gone).
boost::asio::awaitable<void> resolve_resource_names(std::vector<ResourceName> names,
                                                    ResultSender<NameRun> results,
                                                    NameLookup lookup,
                                                    std::function<void(std::string_view)> log);

// Starts a run over a copy of `names` on `executor`; false without starting one when the
// list is empty.
bool spawn_resource_dns(const boost::asio::any_io_executor& executor,
                        const std::vector<ResourceName>& names, ResultSender<NameRun> results,
                        NameLookup lookup = system_name_lookup(),
                        std::function<void(std::string_view)> log = {});

// Takes one run's results: a listed resource with a non-empty list that differs from the
// one last sent is logged and sent as resource_addresses, and remembered once sent. A failed
// send is the error; the rest of the run is dropped.
boost::asio::awaitable<Result<void>> report_addresses(
    const NameRun& run, ControlSessionState& state, MessageSender& sender,
    const std::function<void(std::string_view)>& log);

}  // namespace tarnwick_core
