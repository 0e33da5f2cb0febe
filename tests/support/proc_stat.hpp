// The fields of /proc/PID/stat (or /proc/PID/task/TID/stat) that tests look at, read after the
// command name's closing parenthesis (the name may hold spaces and parentheses), and the
// process's thread count.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace tarnwick_test {

struct ProcStat {
  char state = 0;  // R, S, D, T, Z, ...
  pid_t parent = -1;
};

// Nothing when the file cannot be read (the process is gone) or does not parse.
inline std::optional<ProcStat> read_proc_stat(const std::filesystem::path& stat_file) {
  std::ifstream in(stat_file);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  const std::size_t close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(close + 1));
  ProcStat stat;
  if (!(rest >> stat.state >> stat.parent)) return std::nullopt;
  return stat;
}

// The threads of this process now.
inline std::size_t thread_count() {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

}  // namespace tarnwick_test
