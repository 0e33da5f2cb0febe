// The pieces of the session link and web address commands, for their tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/command.hpp"
#include "util/result.hpp"

namespace tarnwick_app {

using tarnwick_core::Result;

// The session host's file name inside "session-host" of the resource folder.
inline constexpr std::string_view kSessionHostName = "tarnwick-sessions";

struct DesktopUser {
  std::string name;
  std::string uid;
};

// The user who ran sudo: SUDO_USER (not empty, not root) and a SUDO_UID of digits only.
std::optional<DesktopUser> desktop_user_from_sudo();

// TARNWICK_SESSION_HOST when that path exists, else "session-host/tarnwick-sessions" of the
// resource folder when it exists.
std::optional<std::filesystem::path> find_session_host(const std::filesystem::path& resource_dir);

// The desktop entries by which an installed sibling SSH client is recognised, in test order.
std::vector<std::filesystem::path> ssh_client_candidates();
bool is_ssh_client_installed();

// How long an opener's exit status is waited for. xdg-open hands most links on at once and
// fails at once; without a desktop environment it may run the browser itself and stay
// until it closes, which must not hold the window longer than this.
inline constexpr std::chrono::milliseconds kOpenerWaitLimit{5000};

// Opens a link, web address or path with xdg-open; under sudo as the desktop user (runuser),
// so the browser opens in that user's session. The error is "could not run open: {}" when the
// opener cannot be started and "could not open the link ({})" with its exit status when it
// fails, followed by the first line of what the program that failed said (first_error_line).
Result<void> open_as_desktop_user(ShellServices& shell, const std::string& target);

// The longest error line quoted from a program that failed.
inline constexpr std::size_t kErrorLineMax = 300;

// The first line of an opener's error output that tells why the program it started failed,
// or none: the opener's own lines, a shell's complaints and empty lines are passed over, and
// a Chromium log line's head is cut off.
std::optional<std::string> first_error_line(std::string_view output);

// Whether `url` begins with http:// or https:// (the scheme in any letter case): the only
// addresses handed to the browser's opener.
bool is_web_address(std::string_view url);

// The canonical text of a bare IPv4 or IPv6 literal (trimmed; no brackets, zone or port), or
// "'{}' is not an IP address" with the host as received.
Result<std::string> parse_ip_literal(std::string_view host);

Result<std::string> session_link(std::string_view proto, std::string_view host,
                                 std::optional<std::uint16_t> port,
                                 const std::optional<std::string>& name,
                                 const std::optional<std::string>& theme);

Result<std::string> web_address(std::string_view scheme, std::string_view host,
                                std::optional<std::uint16_t> port);

}  // namespace tarnwick_app
