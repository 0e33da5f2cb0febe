// Pipes for moving a relayed stream's bytes from socket to socket inside the kernel (splice):
// no copy into the process and back, and a fraction of the system calls. Each pipe holds two
// descriptors, and whoever reaches a relay can open connections, so their number is fixed:
// a direction takes a pipe only while it has bytes to move and gives it back empty; with none
// free it copies through a buffer of its own, as without pipes.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <vector>

namespace tarnwick_core::reverse_proxy {

// Both ends of one pipe, closed with it.
class Pipe {
 public:
  Pipe() = default;
  Pipe(Pipe&& other) noexcept;
  Pipe& operator=(Pipe&& other) noexcept;
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe();

  // A new pipe, as large as the system lets it be up to `capacity`; none when out of
  // descriptors.
  static std::optional<Pipe> open(std::size_t capacity);

  int read_end() const { return read_; }
  int write_end() const { return write_; }

 private:
  int read_ = -1;
  int write_ = -1;
};

class PipePool {
 public:
  // At most `most` pipes in use and idle together, each of up to `capacity` bytes.
  PipePool(std::size_t most, std::size_t capacity) : most_(most), capacity_(capacity) {}

  // An idle pipe or a new one; none when `most` are out (or no descriptor is left).
  std::optional<Pipe> take();
  // Idle pipes kept open for the next transfers; more are closed when given back.
  static constexpr std::size_t kMostIdle = 16;

  // A pipe taken here, empty again.
  void give_back(Pipe pipe);
  // A pipe taken here that still holds bytes nobody will read: it is closed.
  void discard(Pipe pipe);

  std::size_t out() const;

 private:
  const std::size_t most_;
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::vector<Pipe> idle_;  // under mutex_
  std::size_t made_ = 0;    // open pipes, idle or taken; under mutex_
};

// The pipes of the gateway's pool under an open-file limit of `open_files`: a sixty-fourth of
// it (so a thirty-second of it in descriptors), at least 4 and at most 256.
std::size_t relay_pipe_count(std::size_t open_files);

// The gateway's pool: relay_pipe_count pipes for the open-file limit at first use, of 256 KiB
// each.
PipePool& relay_pipes();

}  // namespace tarnwick_core::reverse_proxy
