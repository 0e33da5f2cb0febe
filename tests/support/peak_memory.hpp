// The peak resident memory of this process, for tests and benchmarks that hold a bound on
// what some work costs while it runs.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>

namespace tarnwick_test {

// Bytes of this process's peak resident memory since the last reset_peak_memory() (or since
// it started).
inline std::uint64_t peak_memory() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// From now on the peak counts from the present resident memory.
inline void reset_peak_memory() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

}  // namespace tarnwick_test
