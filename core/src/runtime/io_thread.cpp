#include "runtime/io_thread.hpp"

namespace tarnwick_core::runtime {

IoThread::IoThread() : thread_([this] { context_.run(); }) {}

IoThread::~IoThread() {
  keep_.reset();
  context_.stop();
  thread_.join();
}

}  // namespace tarnwick_core::runtime
