// The allocator's settings, read by jemalloc when the program starts.
//
// background_thread: freed pages go back to the system from jemalloc's own thread, so the
// runtime threads never do that work. muzzy_decay_ms:0: pages are returned outright
// (MADV_DONTNEED) rather than lazily (MADV_FREE), which the kernel takes back only under
// memory pressure and which would still count in the program's resident size.
extern "C" {
extern const char* malloc_conf;
const char* malloc_conf = "background_thread:true,muzzy_decay_ms:0";
}
