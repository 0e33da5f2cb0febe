#pragma once
// How many rounds a test runs that checks one property at many random moments or inputs (a
// helper killed mid-save, random tables). Under the sanitizers every round costs many times
// more (each process start maps their shadow memory, each allocation is tracked), while what
// they add, a report of a bad access on the paths the rounds take, needs only a few of them:
// the sanitizer build runs a fifth of the rounds, the normal build all of them.

namespace tarnwick_test {

// g++ says so by a macro, clang by a feature test.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
inline constexpr bool kSanitized = __has_feature(address_sanitizer);
#else
inline constexpr bool kSanitized = false;
#endif

constexpr int rounds(int full) {
  return kSanitized ? (full + 4) / 5 : full;
}

}  // namespace tarnwick_test
