/*
 * Runs diagnostic_argv over a table of calls. An accepted ping or traceroute comes back as an argv
 * starting with the program's path under /usr/bin, and anything else comes back as an error text
 * that says what was refused.
 */
#include "bridge/diagnostics.hpp"

#include <gtest/gtest.h>

namespace tarnwick_app {
namespace {

TEST(Diagnostics, OnlyTheExactShapesWithAnIpTarget) {
  using Args = std::vector<std::string>;
  const struct {
    const char* program;
    Args args;
    const char* result;  // the argv joined by blanks, or the error
  } cases[] = {
      {"ping", {"-c", "4", "10.0.0.7"}, "/usr/bin/ping -c 4 10.0.0.7"},
      {"ping", {"-c", "4", "fd00::1"}, "/usr/bin/ping -c 4 fd00::1"},
      {"traceroute",
       {"-n", "-m", "20", "-w", "2", "-q", "1", "203.0.113.9"},
       "/usr/bin/traceroute -n -m 20 -w 2 -q 1 203.0.113.9"},
      {"ping", {"-c", "4", "example.com"}, "'example.com' is not an IP address"},
      {"ping", {"-c", "4", "-f"}, "'-f' is not an IP address"},
      {"ping", {"-c", "4", " 10.0.0.7"}, "' 10.0.0.7' is not an IP address"},
      {"ping", {"-c", "4", "fe80::1%eth0"}, "'fe80::1%eth0' is not an IP address"},
      {"ping", {"-c", "1000", "10.0.0.7"}, "arguments not allowed for ping"},
      {"ping", {"-c", "4", "10.0.0.7", "-f"}, "arguments not allowed for ping"},
      {"ping", {"10.0.0.7"}, "arguments not allowed for ping"},
      {"traceroute", {"-n", "10.0.0.7"}, "arguments not allowed for traceroute"},
      {"tracert", {"10.0.0.7"}, "program tracert is not allowed"},
      {"/usr/bin/ping", {"-c", "4", "10.0.0.7"}, "program /usr/bin/ping is not allowed"},
      {"sh", {"-c", "id"}, "program sh is not allowed"},
  };
  for (const auto& c : cases) {
    auto argv = diagnostic_argv(c.program, c.args);
    std::string got;
    if (argv) {
      // got is empty only for the first element, so blanks come between elements and not in front.
      for (const std::string& a : *argv) got += (got.empty() ? "" : " ") + a;
    } else {
      got = argv.error();
    }
    EXPECT_EQ(got, c.result) << c.program;
  }
}

}  // namespace
}  // namespace tarnwick_app
