#include "reverse_proxy/pipe_pool.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "platform/open_files.hpp"

namespace tarnwick_core::reverse_proxy {

Pipe::Pipe(Pipe&& other) noexcept
    : read_(std::exchange(other.read_, -1)), write_(std::exchange(other.write_, -1)) {}

Pipe& Pipe::operator=(Pipe&& other) noexcept {
  if (this != &other) {
    Pipe gone(std::move(*this));
    read_ = std::exchange(other.read_, -1);
    write_ = std::exchange(other.write_, -1);
  }
  return *this;
}

Pipe::~Pipe() {
  if (read_ >= 0) ::close(read_);
  if (write_ >= 0) ::close(write_);
}

std::optional<Pipe> Pipe::open(std::size_t capacity) {
  int ends[2];
  // Kept out of the programs the process starts, like every gateway descriptor.
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return std::nullopt;
  Pipe pipe;
  pipe.read_ = ends[0];
  pipe.write_ = ends[1];
  // Larger than the default 64 KiB: fewer calls per megabyte. The system may refuse (a
  // user's pipes past their quota); the default size works too.
  (void)::fcntl(pipe.write_, F_SETPIPE_SZ, static_cast<int>(capacity));
  return pipe;
}

std::optional<Pipe> PipePool::take() {
  std::lock_guard lock(mutex_);
  if (!idle_.empty()) {
    Pipe pipe = std::move(idle_.back());
    idle_.pop_back();
    return pipe;
  }
  if (made_ >= most_) return std::nullopt;
  auto pipe = Pipe::open(capacity_);
  if (pipe) ++made_;
  return pipe;
}

void PipePool::give_back(Pipe pipe) {
  std::lock_guard lock(mutex_);
  // A burst of transfers leaves no more than a few pipes open behind it.
  if (idle_.size() >= kMostIdle) {
    --made_;
    return;
  }
  idle_.push_back(std::move(pipe));
}

void PipePool::discard(Pipe pipe) {
  {
    std::lock_guard lock(mutex_);
    --made_;
  }
  Pipe closed(std::move(pipe));
}

std::size_t PipePool::out() const {
  std::lock_guard lock(mutex_);
  return made_ - idle_.size();
}

std::size_t relay_pipe_count(std::size_t open_files) {
  return std::clamp<std::size_t>(open_files / 64, 4, 256);
}

PipePool& relay_pipes() {
  static PipePool pool(relay_pipe_count(platform::open_file_limit()), 256 * 1024);
  return pool;
}

}  // namespace tarnwick_core::reverse_proxy
