// The process's open-file limit. The usual soft limit of 1024 is far below what a tunnel with
// a service gateway may hold (every visitor's connection and its resource's are descriptors),
// while the hard limit the system grants is usually much higher.
#pragma once

#include <cstddef>
#include <string>

#include "util/result.hpp"

namespace tarnwick_core::platform {

// Raises the soft open-file limit to the hard limit; the soft limit in force afterwards.
Result<std::size_t> raise_open_file_limit();

// The soft open-file limit now in force.
std::size_t open_file_limit();

}  // namespace tarnwick_core::platform
