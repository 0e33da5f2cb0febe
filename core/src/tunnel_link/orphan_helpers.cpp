#include "tunnel_link/orphan_helpers.hpp"

#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "config/log.hpp"
#include "tunnel_link/helper_link.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace tarnwick_core::tunnel_link {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kProgramFlag = "--program=";

template <class Int>
std::optional<Int> number(std::string_view text) {
  Int value{};
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

// Empty when it cannot be read (the process is gone, or not ours to look at).
std::string read_proc(const fs::path& file) {
  Result<std::string> text = read_file(file);
  return text ? std::move(*text) : std::string();
}

// Gone, or a zombie: either way it holds no port and no file any more.
bool gone(pid_t pid) {
  const std::string stat = read_proc(fmt::format("/proc/{}/stat", pid));
  const std::size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z';
}

}  // namespace

std::string program_argument(pid_t program) {
  return fmt::format("{}{}", kProgramFlag, program);
}

std::optional<HelperProcess> read_helper_process(std::string_view stat, std::string_view cmdline,
                                                 std::string_view status) {
  // The name between the parentheses may hold anything; the fields follow the last ')'.
  const std::size_t open = stat.find('(');
  const std::size_t close = stat.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open)
    return std::nullopt;
  if (stat.substr(open + 1, close - open - 1) != kHelperName) return std::nullopt;
  // " S 1234 ...": state, then parent.
  const std::string_view rest = stat.substr(close + 1);
  const std::size_t parent_at = rest.find_first_not_of(' ', rest.find_first_not_of(' ') + 1);
  if (parent_at == std::string_view::npos) return std::nullopt;
  const std::size_t parent_end = rest.find(' ', parent_at);
  const auto parent = number<pid_t>(rest.substr(parent_at, parent_end - parent_at));
  if (!parent) return std::nullopt;

  // Arguments, each ended by a NUL: the first is the helper's name.
  const std::vector<std::string_view> args = split(cmdline, '\0');
  if (args.empty() || args[0] != kHelperName) return std::nullopt;

  // "Uid:\treal\teffective\tsaved\tfs".
  const std::size_t uid_line = status.find("\nUid:");
  if (uid_line == std::string_view::npos) return std::nullopt;
  const std::size_t uid_at = status.find_first_not_of(" \t", uid_line + 5);
  if (uid_at == std::string_view::npos) return std::nullopt;
  const std::size_t uid_end = status.find_first_of(" \t\n", uid_at);
  const auto uid = number<uid_t>(status.substr(uid_at, uid_end - uid_at));
  if (!uid) return std::nullopt;

  HelperProcess helper{*parent, *uid, std::nullopt, pid_namespace_count(status)};
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i].starts_with(kProgramFlag))
      helper.program = number<pid_t>(args[i].substr(kProgramFlag.size()));
  }
  return helper;
}

std::size_t pid_namespace_count(std::string_view status) {
  // "NSpid:\t4242\t7": a number for each namespace, tabs between them.
  const std::size_t line = status.find("\nNSpid:");
  if (line == std::string_view::npos) return 0;
  std::string_view numbers = status.substr(line + 7);
  numbers = numbers.substr(0, numbers.find('\n'));
  std::size_t count = 0;
  for (const std::string_view field : split(numbers, '\t')) {
    if (field.empty()) continue;
    if (!number<pid_t>(field)) return 0;
    ++count;
  }
  return count;
}

std::vector<pid_t> orphaned_helpers() {
  std::vector<pid_t> found;
  // /proc mounted for an outer namespace numbers processes by that namespace: neither the
  // helpers' parents nor kill() would mean what they seem.
  if (pid_namespace_count(read_proc("/proc/self/status")) != 1) return found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const auto pid = number<pid_t>(entry.path().filename().string());
    if (!pid || *pid == ::getpid()) continue;
    const auto helper =
        read_helper_process(read_proc(entry.path() / "stat"), read_proc(entry.path() / "cmdline"),
                            read_proc(entry.path() / "status"));
    // One without the argument was started by a program that does not say: left alone. So is
    // one of a namespace below this one: the number it names is not a number here.
    if (!helper || helper->uid != ::getuid() || !helper->program) continue;
    if (helper->pid_namespaces != 1) continue;
    if (helper->parent != *helper->program && !gone(*pid)) found.push_back(*pid);
  }
  return found;
}

std::size_t end_orphaned_helpers(std::chrono::milliseconds limit) {
  const std::vector<pid_t> orphans = orphaned_helpers();
  if (orphans.empty()) return 0;
  for (pid_t pid : orphans) ::kill(pid, SIGKILL);
  const auto until = std::chrono::steady_clock::now() + limit;
  for (pid_t pid : orphans) {
    while (!gone(pid) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  log_line("[tarnwick] ended {} tunnel helper{} left running by a program that is gone ({})",
           orphans.size(), orphans.size() == 1 ? "" : "s", fmt::join(orphans, ", "));
  return orphans.size();
}

}  // namespace tarnwick_core::tunnel_link
