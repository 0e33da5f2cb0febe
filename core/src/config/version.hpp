// The client's version: what the coordination server sees in the hello and the enrolment,
// what the window shows. One text for the desktop program and its tunnel helper, which speak
// to the server for the same device; the build's project version is read from here too.
#pragma once

#include <string_view>

namespace tarnwick_core {

inline constexpr std::string_view kClientVersion = "0.18.0";

}  // namespace tarnwick_core
