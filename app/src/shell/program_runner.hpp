// Runs the diagnostic programs the page may start (ping, traceroute; the argument shapes are
// bridge/diagnostics.hpp's), to completion or with their output streamed back chunk by chunk.
// Main thread only.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace tarnwick_shell {

struct ProgramOutput {
  int code = -1;  // exit status, -1 when ended by a signal
  std::string stdout_text;
  std::string stderr_text;
};

// Runs `argv` to its end; `done` gets its output or the start's error.
void run_program(const std::vector<std::string>& argv,
                 std::function<void(tarnwick_core::Result<ProgramOutput>)> done);

// Starts `argv`; `event` gets ("stdout", text) and ("stderr", text) per chunk in arrival
// order, then ("close", exit status as text). Fails when the program cannot start or too many
// run already.
tarnwick_core::Result<void> spawn_program(
    const std::vector<std::string>& argv,
    std::function<void(const std::string& kind, const std::string& data)> event);

}  // namespace tarnwick_shell
