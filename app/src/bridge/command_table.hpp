// The names of every command the page may call, in the order the dispatcher matches them,
// and where each is answered: at once on the thread that delivers the call (small commands
// that read process-wide state or start an opener), or as a task on the async runtime.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace tarnwick_app {

enum class Answered { kHere, kTask };

struct CommandName {
  std::string_view name;
  Answered answered;
};

inline constexpr std::size_t kCommandCount = 121;
extern const std::array<CommandName, kCommandCount> kCommandNames;

}  // namespace tarnwick_app
