// The one percent-encoding rule of the system, for links, query values and URL path
// segments alike: ASCII letters, digits, "-", ".", "_" and "~" stay; every other byte of the
// UTF-8 text becomes "%" and two upper-case hexadecimal digits.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick_core {

std::string percent_encode(std::string_view text);

}  // namespace tarnwick_core
