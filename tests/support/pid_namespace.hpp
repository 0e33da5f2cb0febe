// The tunnel helper started as in a container that shares the host's network and /run but has
// a PID namespace of its own: the helper is number 1 there, as every such container's first
// process is, so two of them have the same process id.
#pragma once

#include <filesystem>

#include "tunnel_link/helper_link.hpp"
#include "util/result.hpp"

namespace tarnwick_test {

// spawn_helper(helper, journals) from a thread of its own whose children start in a new PID
// namespace; that thread shares the calling thread's other namespaces (its network namespace
// too). The helper's process id is the one this process sees.
tarnwick_core::Result<tarnwick_core::tunnel_link::HelperChild> spawn_helper_in_own_pid_namespace(
    const std::filesystem::path& helper, const std::filesystem::path& journals);

// The process id `pid` has in its own PID namespace (the last of "NSpid:" in its status);
// -1 when it cannot be read.
long pid_in_own_namespace(long pid);

}  // namespace tarnwick_test
