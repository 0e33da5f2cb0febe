#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace tarnwick_test {

// Runs `fn` in a forked child that has dropped to `uid` (group `uid`, no supplementary
// groups) and answers what it returned. Checks of what another user may see or make must run
// as that user, not as the root the suite runs as. Answers "" when the child could not drop
// its privilege or write its answer. With `network_capabilities` the child keeps
// CAP_NET_ADMIN, CAP_NET_BIND_SERVICE and CAP_NET_RAW, as the installed tunnel helper has them.
std::string run_as_user(std::uint32_t uid, const std::function<std::string()>& fn,
                        bool network_capabilities = false);

}  // namespace tarnwick_test
