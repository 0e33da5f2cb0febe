/*
 * Queues plain route changes and applies them with one run of the ip tool, then logs each change
 * as if it had run alone. run() takes the queue, builds one input line per change in queue order
 * and feeds the text to the tool. When the run fails, batch_line_errors() turns its standard error
 * into a map from line number to message. The logging loop joins that map to the changes by
 * position, so the order of lines and changes must stay the same.
 */
#include "os_routes/route_batch.hpp"

#include <charconv>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "os_routes/command.hpp"
#include "os_routes/run_command.hpp"
#include "runtime/yield_budget.hpp"
#include "underlay/host_marks.hpp"

namespace tarnwick_core::os_routes {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kFailedLine = "Command failed -:";

// Everything after the prefix has to be digits: "Command failed -:12" gives 12, while "-:12x", an
// overflowing number and "-:0" give nothing, since line numbers start at 1.
std::optional<std::size_t> failed_line_number(std::string_view line) {
  if (!line.starts_with(kFailedLine)) return std::nullopt;
  line.remove_prefix(kFailedLine.size());
  std::size_t number = 0;
  const auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), number);
  if (ec != std::errc{} || end != line.data() + line.size() || number == 0) return std::nullopt;
  return number;
}

}  // namespace

// Collects message lines until a failure line names the input line they belong to. "RTNETLINK
// answers: File exists" followed by "Command failed -:2" gives an entry for 2 with that text.
// Messages after the last failure line belong to no route and are dropped.
std::map<std::size_t, std::string> batch_line_errors(std::string_view standard_error) {
  std::map<std::size_t, std::string> errors;
  std::string messages;
  while (!standard_error.empty()) {
    const auto end = standard_error.find('\n');
    std::string_view line = standard_error.substr(0, end);
    standard_error.remove_prefix(end == std::string_view::npos ? standard_error.size() : end + 1);
    if (const auto number = failed_line_number(trim_white_space(line))) {
      errors[*number] = std::string(trim_white_space(messages));
      messages.clear();
      continue;
    }
    if (!messages.empty()) messages += '\n';
    messages += line;
  }
  return errors;
}

asio::awaitable<void> RouteBatch::run(underlay::HostNetwork& host, std::string tunnel_interface,
                                      unsigned device_index) {
  if (changes_.empty()) co_return;
  // Emptied before the first suspension, so a change queued while this run waits goes into the
  // next batch.
  std::vector<Change> changes = std::exchange(changes_, {});
  std::map<std::size_t, std::string> errors;
  // A name that is not the tunnel's device any more: its routes went with the device, and a
  // delete by the name would take another tunnel's.
  std::optional<std::string> every_line_failed =
      underlay::not_the_tunnels_device(host, tunnel_interface, device_index);
  if (!every_line_failed) {
    std::string input;
    input.reserve(changes.size() * 56);
    for (const Change& change : changes) {
      input += underlay::device_route_batch_line(change.add ? "add" : "del", change.network,
                                                 tunnel_interface);
    }
    std::vector<std::string> args{"-force", "-batch", "-"};
    auto ran = co_await host.run_with_input(kIpProgram, std::move(args), std::move(input));
    if (!ran) {
      errors = batch_line_errors(ran.error());
      // The tool did not run, or ended before it said which line failed: no route is known
      // to be in place.
      if (errors.empty()) every_line_failed = ran.error();
    }
  }
  // Ten thousand log lines are a few tens of milliseconds: the thread is given back meanwhile.
  runtime::YieldBudget budget(runtime::kYieldBudget);
  for (std::size_t i = 0; i < changes.size(); ++i) {
    co_await budget.maybe_yield();
    const Change& change = changes[i];
    const std::string text = change.network.to_string();
    std::optional<std::string> error = every_line_failed;
    if (const auto it = errors.find(i + 1); it != errors.end()) error = it->second;
    if (change.add) {
      host.log(
          error ? fmt::format("[tarnwick] failed to add OS route for {} via {}: {}", text,
                              tunnel_interface, *error)
                : fmt::format("[tarnwick] added OS route for {} via {}", text, tunnel_interface));
    } else {
      host.log(
          error ? fmt::format("[tarnwick] failed to remove OS route for {} via {}: {}", text,
                              tunnel_interface, *error)
                : fmt::format("[tarnwick] removed OS route for {} via {}", text, tunnel_interface));
    }
  }
}

}  // namespace tarnwick_core::os_routes
