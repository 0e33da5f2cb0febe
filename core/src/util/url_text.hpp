// Texts of URLs as the logs show them.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick_core {

// The URL with any user information ("user:pass@") of its authority taken out, for logs.
std::string url_without_userinfo(std::string_view url);

}  // namespace tarnwick_core
