// The rules for a profile's shown name: trimmed of Unicode white space, 1 to 40 characters,
// unique among the profiles ignoring the letter case of ASCII letters.
#pragma once

#include <string>
#include <string_view>

#include "util/result.hpp"

namespace tarnwick_app {

inline constexpr std::size_t kMaxProfileNameChars = 40;
inline constexpr std::size_t kMaxProfiles = 20;

// The trimmed name, or "give the profile a name" / "a profile name is 40 characters or fewer".
tarnwick_core::Result<std::string> check_profile_name(std::string_view name);

// Same length in bytes and equal once ASCII letters are lower case; other letters as they are.
bool same_profile_name(std::string_view a, std::string_view b);

}  // namespace tarnwick_app
