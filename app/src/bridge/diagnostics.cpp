/*
 * Builds the argv for a program the page asks to run by matching the request against a fixed
 * table. The path comes from the table, the options must equal the table's one by one, and only
 * the last argument may vary, as an IP address.
 */
#include "bridge/diagnostics.hpp"

#include "util/ip_network.hpp"

namespace tarnwick_app {
namespace {

struct Shape {
  std::string_view program;
  std::string_view path;
  std::vector<std::string_view> options;  // fixed, before the target
};

const Shape kShapes[] = {
    {"ping", "/usr/bin/ping", {"-c", "4"}},
    {"traceroute", "/usr/bin/traceroute", {"-n", "-m", "20", "-w", "2", "-q", "1"}},
};

}  // namespace

tarnwick_core::Result<std::vector<std::string>> diagnostic_argv(
    std::string_view program, const std::vector<std::string>& args) {
  for (const Shape& shape : kShapes) {
    if (shape.program != program) continue;
    // The count is checked first, which keeps args[i] and args.back() in range: ping has two
    // options, so exactly three arguments fit, and an empty list never does.
    bool fits = args.size() == shape.options.size() + 1;
    for (std::size_t i = 0; fits && i < shape.options.size(); ++i) {
      fits = args[i] == shape.options[i];
    }
    if (!fits) return tarnwick_core::fail("arguments not allowed for {}", program);
    const std::string& target = args.back();
    // A bare literal in its canonical text: nothing else could be read as an option.
    const auto address = tarnwick_core::parse_ip_address(target);
    if (!address || address->to_string() != target) {
      return tarnwick_core::fail("'{}' is not an IP address", target);
    }
    std::vector<std::string> argv = {std::string(shape.path)};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
  return tarnwick_core::fail("program {} is not allowed", program);
}

}  // namespace tarnwick_app
