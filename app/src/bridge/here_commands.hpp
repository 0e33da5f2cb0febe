// The commands answered at once on the thread that delivers the call: the window, the
// status slots, the versions, the log path, autostart, the QR code (status_commands.cpp) and
// the sibling SSH client and web page links (link_commands.cpp).
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "bridge/dispatcher.hpp"
#include "config/version.hpp"

namespace tarnwick_app {

// The program's version: registered as the client version at start, answered to the page.
inline constexpr std::string_view kAppVersion = tarnwick_core::kClientVersion;

std::span<const HereEntry> here_commands();
std::span<const HereEntry> status_commands();
std::span<const HereEntry> link_commands();

}  // namespace tarnwick_app
