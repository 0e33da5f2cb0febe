#include "platform/free_memory.hpp"

#include <malloc.h>

#include <cstddef>

// Present only when the program links jemalloc; core itself does not depend on it.
extern "C" int mallctl(const char* name, void* oldp, std::size_t* oldlenp, void* newp,
                       std::size_t newlen) __attribute__((weak));

namespace tarnwick_core::platform {

void return_free_memory() {
  if (mallctl != nullptr) {
    // "arena.<MALLCTL_ARENAS_ALL>.purge": 4096 names every arena.
    (void)mallctl("arena.4096.purge", nullptr, nullptr, nullptr, 0);
    return;
  }
  ::malloc_trim(0);
}

}  // namespace tarnwick_core::platform
