#include "config_agent/posture.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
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

// The process's command name: the last part of the path given to exec, or what the process
// set itself; its starter's word, not the kernel's.
std::optional<std::string> command_name(const fs::path& process) {
  std::ifstream file(process / "comm", std::ios::binary);
  std::string name;
  if (!file || !std::getline(file, name) || name.empty()) return std::nullopt;
  return name;
}

// Real, effective, saved and file-system user ids, as this process's user namespace maps
// them; none when the status cannot be read.
std::optional<std::array<std::uint32_t, 4>> user_ids(const fs::path& process) {
  std::ifstream file(process / "status");
  for (std::string line; file && std::getline(file, line);) {
    if (!line.starts_with("Uid:")) continue;
    std::istringstream text(line.substr(4));
    std::array<std::uint32_t, 4> ids{};
    for (std::uint32_t& id : ids) {
      if (!(text >> id)) return std::nullopt;
    }
    return ids;
  }
  return std::nullopt;
}

// The parent's process id from the stat line, read after the command name (which may hold
// spaces and parentheses of its own).
std::optional<std::uint64_t> parent_pid(const fs::path& process) {
  std::ifstream file(process / "stat");
  std::string line;
  if (!file || !std::getline(file, line)) return std::nullopt;
  const std::size_t name_end = line.rfind(')');
  if (name_end == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(name_end + 1));
  std::string state;
  std::uint64_t parent = 0;
  if (!(rest >> state >> parent)) return std::nullopt;
  return parent;
}

// Deeper than any real chain of parents; a table that loops ends here.
constexpr int kMaxAncestors = 4096;

// Whether root alone made the process: every one of its user ids is root's, and no process
// of `uid` is among its parents, so neither a set-user-id program the user started (its real
// id is the user's) nor one that became wholly root under the user (su, pkexec: the user's
// process is its parent) passes. A parent that cannot be read leaves the question open,
// which is a no.
bool made_by_root_alone(const fs::path& proc_root, const fs::path& process, std::uint32_t uid) {
  if (uid == 0) return false;
  const auto ids = user_ids(process);
  if (!ids || std::any_of(ids->begin(), ids->end(), [](std::uint32_t id) { return id != 0; })) {
    return false;
  }
  fs::path at = process;
  for (int depth = 0; depth < kMaxAncestors; ++depth) {
    const auto parent = parent_pid(at);
    if (!parent) return false;
    if (*parent == 0) return true;  // past the first process
    at = proc_root / std::to_string(*parent);
    const auto parent_ids = user_ids(at);
    if (!parent_ids || std::find(parent_ids->begin(), parent_ids->end(), uid) != parent_ids->end())
      return false;
  }
  return false;
}

// The file a path names, by device and inode.
std::optional<std::pair<dev_t, ino_t>> file_identity(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return std::pair(st.st_dev, st.st_ino);
}

// The executable paths of the running processes, each taken only on facts the device's user
// cannot forge.
//
// Where this process may read a process's exe link (its own user's processes, or all of them
// as root), the link's text counts only when that path, looked up here, is the very file the
// process runs: the text is the path in the process's own mount namespace, where a user may
// mount a copy of anything at any path.
//
// Other users' links are hidden from a program that is not root, and so are the user's own
// when they are not dumpable; what is left (command line, command name) is the starter's
// word. Such a process counts by an absolute first argument whose last part is its command
// name, and only when root alone made it: another user may choose both names as freely as
// this one.
std::vector<std::string> running_executables(const fs::path& proc_root, std::uint32_t own_uid) {
  std::vector<std::string> paths;
  std::error_code ec;
  fs::directory_iterator it(proc_root, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (!all_digits(it->path().filename().string())) continue;
    std::error_code unreadable;
    const fs::path exe = fs::read_symlink(it->path() / "exe", unreadable);
    if (!unreadable) {
      const auto running = file_identity(it->path() / "exe");
      if (running && running == file_identity(exe)) paths.push_back(exe.string());
      continue;
    }
    std::optional<std::string> argv0 = absolute_argv0(it->path());
    const std::optional<std::string> command = command_name(it->path());
    if (argv0 && command && names_the_command(*argv0, *command) &&
        made_by_root_alone(proc_root, it->path(), own_uid)) {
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
