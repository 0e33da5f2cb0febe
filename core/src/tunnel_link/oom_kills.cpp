/*
 * Finds the kernel's kill counter for a process's memory cgroup and judges from two readings
 * whether a kill happened in between. read_oom_count takes the first reading; its result, with the
 * file's path, must be kept for oom_killed, which reads that file again and also looks up the
 * cgroup the process is in now. The decision lies in oom_kill_seen, which reads no file itself.
 * Whatever cannot be read or parsed becomes none, not an error.
 */
#include "tunnel_link/oom_kills.hpp"

#include <charconv>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "util/files.hpp"
#include "util/text.hpp"

namespace tarnwick_core::tunnel_link {

namespace fs = std::filesystem;

namespace {

constexpr const char* kCgroupRoot = "/sys/fs/cgroup";
std::optional<std::string> read_small(const fs::path& file) {
  Result<std::string> text = read_file(file);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// A cgroup path from the kernel, made relative; none when it leaves the root.
std::optional<fs::path> below(const fs::path& root, std::string_view cgroup) {
  if (cgroup.empty() || cgroup.front() != '/') return std::nullopt;
  fs::path path = root;
  for (const auto& part : fs::path(cgroup).relative_path()) {
    // The kernel shows a cgroup outside the reader's cgroup namespace with a leading "..", and
    // joining that would lead out of root.
    if (part == ".." || part == ".") return std::nullopt;
    path /= part;
  }
  return path;
}

}  // namespace

std::optional<fs::path> oom_kill_file(std::string_view proc_cgroup, const fs::path& root) {
  std::optional<fs::path> unified;
  for (const std::string_view line : split(proc_cgroup, '\n')) {
    // "hierarchy-id:controllers:path"; the path may itself hold colons.
    const std::size_t first = line.find(':');
    if (first == std::string_view::npos) continue;
    const std::size_t second = line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view id = line.substr(0, first);
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const std::string_view path = line.substr(second + 1);
    bool memory = false;
    // Whole names are compared: for "cpu,memory" the passes see "cpu", then "memory", and end with
    // at = 11, past the size of 10. An empty list takes one pass that matches nothing.
    for (std::size_t at = 0; at <= controllers.size();) {
      std::size_t comma = controllers.find(',', at);
      if (comma == std::string_view::npos) comma = controllers.size();
      memory = memory || controllers.substr(at, comma - at) == "memory";
      at = comma + 1;
    }
    // The v1 memory controller wins: where it is mounted, v2 holds no memory counters.
    if (memory) {
      if (auto dir = below(root / "memory", path)) return *dir / "memory.oom_control";
      return std::nullopt;
    }
    // The v2 line looks like "0::/a/b". It is only remembered, because a v1 memory line may still
    // follow and win.
    if (id == "0" && controllers.empty()) {
      if (auto dir = below(root, path)) unified = *dir / "memory.events";
    }
  }
  return unified;
}

std::optional<std::uint64_t> parse_oom_kills(std::string_view text) {
  for (const std::string_view line : split(text, '\n')) {
    // The space at the end keeps out the "oom_kill_disable" line of v1.
    constexpr std::string_view kKey = "oom_kill ";
    if (!line.starts_with(kKey)) continue;
    const std::string_view number = line.substr(kKey.size());
    std::uint64_t value = 0;
    const auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (ec != std::errc() || ptr != number.data() + number.size()) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> read_oom_kills(const fs::path& file) {
  const std::optional<std::string> text = read_small(file);
  if (!text) return std::nullopt;
  return parse_oom_kills(*text);
}

namespace {

std::optional<OomCount> read_oom_count_below(pid_t pid, const fs::path& root) {
  const std::optional<std::string> cgroup = read_small(fmt::format("/proc/{}/cgroup", pid));
  if (!cgroup) return std::nullopt;
  std::optional<fs::path> file = oom_kill_file(*cgroup, root);
  if (!file) return std::nullopt;
  const std::optional<std::uint64_t> kills = read_oom_kills(*file);
  if (!kills) return std::nullopt;
  return OomCount{std::move(*file), *kills};
}

}  // namespace

std::optional<OomCount> read_oom_count(pid_t pid) {
  return read_oom_count_below(pid, kCgroupRoot);
}

// If the start count was 2 and that file now says 3, the answer is true. If it still says 2, a
// process in the same cgroup gives false; one now in another cgroup gives true from a count of 1
// there, unless that cgroup is a root.
bool oom_kill_seen(const std::optional<OomCount>& at_start,
                   std::optional<std::uint64_t> start_file_now,
                   const std::optional<OomCount>& at_end, const fs::path& root) {
  if (at_start && start_file_now && *start_file_now > at_start->kills) return true;
  if (!at_end || (at_start && at_end->file == at_start->file)) return false;
  const fs::path cgroup = at_end->file.parent_path();
  if (cgroup == root || cgroup == root / "memory") return false;
  return at_end->kills > 0;
}

// Call it before `pid` is reaped: afterwards its /proc entry is gone, or the number may belong to
// another process.
bool oom_killed(pid_t pid, const std::optional<OomCount>& at_start) {
  const std::optional<std::uint64_t> start_file_now =
      at_start ? read_oom_kills(at_start->file) : std::nullopt;
  return oom_kill_seen(at_start, start_file_now, read_oom_count_below(pid, kCgroupRoot),
                       kCgroupRoot);
}

}  // namespace tarnwick_core::tunnel_link
