#include "config_agent/posture.hpp"

#include <cctype>
#include <fstream>
#include <string_view>
#include <system_error>
#include <utility>

#include "control_msg/client_msg.hpp"
#include "os_routes/command.hpp"

namespace tarnwick_core {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

runtime::BlockingPool& fallback_pool() {
  static runtime::BlockingPool pool(1);
  return pool;
}

bool all_digits(const std::string& text) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// The first element of a process's command line when it is an absolute path. The kernel hides
// the exe link of other users' processes from a program that is not root, but not their
// command lines.
std::optional<std::string> absolute_argv0(const fs::path& process) {
  std::ifstream file(process / "cmdline", std::ios::binary);
  std::string argv0;
  if (!file || !std::getline(file, argv0, '\0') || !argv0.starts_with('/')) return std::nullopt;
  return argv0;
}

// The executable paths of the running processes that can be read.
std::vector<std::string> running_executables(const fs::path& proc_root) {
  std::vector<std::string> paths;
  std::error_code ec;
  fs::directory_iterator it(proc_root, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (!all_digits(it->path().filename().string())) continue;
    std::error_code unreadable;
    const fs::path exe = fs::read_symlink(it->path() / "exe", unreadable);
    if (!unreadable) {
      paths.push_back(exe.string());
    } else if (std::optional<std::string> argv0 = absolute_argv0(it->path())) {
      paths.push_back(std::move(*argv0));
    }
  }
  return paths;
}

}  // namespace

std::vector<std::string> find_running_processes(const std::vector<std::string>& wanted,
                                                const fs::path& proc_root) {
  std::vector<std::string> found;
  if (wanted.empty()) return found;
  const std::vector<std::string> running = running_executables(proc_root);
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
  runtime::BlockingPool& pool = sources.pool ? *sources.pool : fallback_pool();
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
