/*
 * Fills the span through getrandom, looping until nothing is left.
 */
#include "crypto/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

namespace tarnwick_core::crypto {

void random_bytes(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::abort();
    }
    // A call may return fewer bytes than asked; continue after them.
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace tarnwick_core::crypto
