// Handing memory the allocator holds free back to the system, after a large mesh shrank.
#pragma once

namespace tarnwick_core::platform {

// With jemalloc (the programs that run the tunnel link it): every arena's unused pages are
// returned now, each arena locked only for its own share, so threads allocating meanwhile
// are not held up. Otherwise glibc's malloc_trim, which locks each arena while it walks it.
// Blocking work: call it off the runtime threads.
void return_free_memory();

}  // namespace tarnwick_core::platform
