/*
 * Gives each io_context one thread to run it, and spreads callers over several such loops by a
 * shared counter.
 */
#include "runtime/io_thread.hpp"

#include <algorithm>

namespace tarnwick_core::runtime {

IoThread::IoThread() : thread_([this] { context_.run(); }) {}

IoThread::~IoThread() {
  stop();
}

void IoThread::stop() {
  keep_.reset();
  context_.stop();
  if (thread_.joinable()) thread_.join();
}

// A count of 0 becomes 1, as next() divides by the size.
IoLoops::IoLoops(std::size_t count) : loops_(std::max<std::size_t>(count, 1)) {
  for (auto& loop : loops_) loop = std::make_unique<IoThread>();
}

void IoLoops::stop() {
  for (auto& loop : loops_) loop->stop();
}

boost::asio::any_io_executor IoLoops::next() {
  return loops_[turn_.fetch_add(1, std::memory_order_relaxed) % loops_.size()]->executor();
}

}  // namespace tarnwick_core::runtime
