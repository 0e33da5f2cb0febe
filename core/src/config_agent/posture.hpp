// The posture check: which of the programs the coordination server names (by the full path
// of their executable) are running here, with this device's OS and OS version. It reports
// nothing else about what runs on the device. A report goes out only when its text differs
// from the last one sent on the connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "config_agent/dispatch.hpp"
#include "runtime/blocking_pool.hpp"
#include "util/result.hpp"

namespace tarnwick_core {

// The platform name the server knows this client by.
inline constexpr const char* kPostureOs = "linux";

// The entries of `wanted`, in their order and exactly as given, whose path (white space
// trimmed) is the executable of a running process found under `proc_root`. A process whose
// executable this process may see counts when its path, looked up here, is the file it runs.
// One whose executable is hidden counts by its first argument only when root alone started
// it: all its user ids are root's and no process of `own_uid` (the device's user; this
// process's real user id when none) is among its parents. Blocking.
std::vector<std::string> find_running_processes(const std::vector<std::string>& wanted,
                                                const std::filesystem::path& proc_root = "/proc",
                                                std::optional<std::uint32_t> own_uid = {});

// A process's command name holds at most 15 bytes: of the last part of the path it was
// started by, or of what it set itself.
inline constexpr std::size_t kCommandNameLength = 15;
// Whether the last part of `argv0` is, as far as the kernel keeps it, `command_name`.
bool names_the_command(std::string_view argv0, std::string_view command_name);

// VERSION_ID of an os-release file, unquoted; none when it cannot be read, is missing or is
// not UTF-8.
std::optional<std::string> read_os_version(
    const std::filesystem::path& os_release = "/etc/os-release");

struct PostureSources {
  std::filesystem::path proc_root = "/proc";
  std::filesystem::path os_release = "/etc/os-release";
  runtime::BlockingPool* pool = nullptr;  // the process-wide process scans when null
};

// Scans on the blocking pool, builds the report and sends it unless `last_report` holds the
// same text; after a successful send `last_report` holds it. A failed send is the error.
boost::asio::awaitable<Result<void>> run_posture_check(std::vector<std::string> wanted,
                                                       std::optional<std::string>& last_report,
                                                       MessageSender& sender,
                                                       PostureSources sources = {});

}  // namespace tarnwick_core
