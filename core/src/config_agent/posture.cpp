#include "config_agent/posture.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string_view>
#include <system_error>
#include <utility>

#include "control_msg/client_msg.hpp"
#include "os_routes/command.hpp"
#include "runtime/blocking_roles.hpp"

namespace tarnwick_core {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

bool all_digits(const std::string& text) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// The first element of a process's command line when it is an absolute path.
std::optional<std::string> absolute_argv0(const fs::path& process) {
  std::ifstream file(process / "cmdline", std::ios::binary);
  std::string argv0;
  if (!file || !std::getline(file, argv0, '\0') || !argv0.starts_with('/')) return std::nullopt;
  return argv0;
}

// The command name the kernel took from the executed file, cut to 15 bytes.
std::optional<std::string> kernel_command_name(const fs::path& process) {
  std::ifstream file(process / "comm", std::ios::binary);
  std::string name;
  if (!file || !std::getline(file, name) || name.empty()) return std::nullopt;
  return name;
}

// Whether the process runs as `uid`, by its real or its effective user id. Unknown when its
// status cannot be read: it belongs to nobody we could vouch for.
std::optional<bool> runs_as(const fs::path& process, std::uint32_t uid) {
  std::ifstream file(process / "status");
  for (std::string line; file && std::getline(file, line);) {
    if (!line.starts_with("Uid:")) continue;
    std::istringstream ids(line.substr(4));
    std::uint32_t real = 0, effective = 0;
    if (!(ids >> real >> effective)) return std::nullopt;
    return real == uid || effective == uid;
  }
  return std::nullopt;
}

// The executable paths of the running processes, where the word for one is not the device
// user's. The exe link is the kernel's. The kernel hides it from a program that is not root
// for other users' processes, and for the user's own when they are not dumpable; a process of
// the user could then name any program as its first argument, so it counts only by its link.
// Another user's process counts by an absolute first argument whose last part is the name the
// kernel gave it at exec, so that a set-user-id program started under a false name does not.
std::vector<std::string> running_executables(const fs::path& proc_root, std::uint32_t own_uid) {
  std::vector<std::string> paths;
  std::error_code ec;
  fs::directory_iterator it(proc_root, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (!all_digits(it->path().filename().string())) continue;
    std::error_code unreadable;
    const fs::path exe = fs::read_symlink(it->path() / "exe", unreadable);
    if (!unreadable) {
      paths.push_back(exe.string());
      continue;
    }
    if (runs_as(it->path(), own_uid).value_or(true)) continue;
    std::optional<std::string> argv0 = absolute_argv0(it->path());
    const std::optional<std::string> command = kernel_command_name(it->path());
    if (argv0 && command && names_the_command(*argv0, *command)) {
      paths.push_back(std::move(*argv0));
    }
  }
  return paths;
}

}  // namespace

bool names_the_command(std::string_view argv0, std::string_view command_name) {
  std::string_view last = argv0.substr(argv0.rfind('/') + 1);
  last = last.substr(0, std::min(last.size(), kCommandNameLength));
  return !command_name.empty() && last == command_name;
}

std::vector<std::string> find_running_processes(const std::vector<std::string>& wanted,
                                                const fs::path& proc_root,
                                                std::optional<std::uint32_t> own_uid) {
  std::vector<std::string> found;
  if (wanted.empty()) return found;
  const std::vector<std::string> running =
      running_executables(proc_root, own_uid.value_or(::getuid()));
  for (const std::string& entry : wanted) {
    const std::string_view path = os_routes::trim_white_space(entry);
    for (const std::string& exe : running) {
      if (os_routes::trim_white_space(exe) == path) {
        found.push_back(entry);
        break;
      }
    }
  }
  return found;
}

std::optional<std::string> read_os_version(const fs::path& os_release) {
  std::ifstream file(os_release);
  if (!file) return std::nullopt;
  constexpr std::string_view kKey = "VERSION_ID=";
  for (std::string line; std::getline(file, line);) {
    if (!line.starts_with(kKey)) continue;
    std::string value = line.substr(kKey.size());
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    if (os_routes::utf8_lossy(value) != value) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

asio::awaitable<Result<void>> run_posture_check(std::vector<std::string> wanted,
                                                std::optional<std::string>& last_report,
                                                MessageSender& sender, PostureSources sources) {
  runtime::BlockingPool& pool =
      sources.pool ? *sources.pool : runtime::process_blocking_roles().process_scans;
  auto scan = [wanted = std::move(wanted), sources] {
    return client::PostureReport{kPostureOs, read_os_version(sources.os_release),
                                 find_running_processes(wanted, sources.proc_root)};
  };
  const ClientMsg report = co_await pool.run(std::move(scan));
  std::string text = serialize_client_msg(report);
  if (last_report == text) co_return Result<void>{};
  auto sent = co_await sender.send(report);
  if (!sent) co_return sent;
  last_report = std::move(text);
  co_return Result<void>{};
}

}  // namespace tarnwick_core
