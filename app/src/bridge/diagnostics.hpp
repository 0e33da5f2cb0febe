// The programs the page may run itself, for the peer diagnostics: ping (streamed) and
// traceroute (to completion), with exactly the arguments the page's diagnostics use and a
// target that parses as a bare IP literal. Nothing else the page sends reaches a program.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace tarnwick_app {

// The argv to run (absolute program path first) for the page's program name and arguments:
//   "ping"       -c 4 <ip>
//   "traceroute" -n -m 20 -w 2 -q 1 <ip>
// The error names what was refused.
tarnwick_core::Result<std::vector<std::string>> diagnostic_argv(
    std::string_view program, const std::vector<std::string>& args);

}  // namespace tarnwick_app
