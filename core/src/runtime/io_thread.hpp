// One thread that runs an io_context of its own, for I/O that must keep its pace however busy
// the runtime's threads are. Work handed to its executor runs there; results reach a task
// through the usual completion handlers, on the task's own executor.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace tarnwick_core::runtime {

class IoThread {
 public:
  IoThread();
  IoThread(const IoThread&) = delete;
  IoThread& operator=(const IoThread&) = delete;
  // Stops the thread; work still queued is dropped without running.
  ~IoThread();
  // Ends the thread now and runs nothing more; what is queued stays until destruction.
  void stop();

  boost::asio::any_io_executor executor() { return context_.get_executor(); }

 private:
  boost::asio::io_context context_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> keep_{
      context_.get_executor()};
  std::thread thread_;
};

// A fixed set of IoThreads handed out in turn. A piece of work given one of them (a
// connection) runs all its steps on that one thread: no step waits for another thread to
// pick it up, and what it touches stays in one core's cache, which one io_context shared by
// several threads gives neither of.
class IoLoops {
 public:
  explicit IoLoops(std::size_t count);

  // The next loop's executor, round the set; safe from any thread.
  boost::asio::any_io_executor next();
  // Ends every loop's thread (see IoThread::stop).
  void stop();

 private:
  std::vector<std::unique_ptr<IoThread>> loops_;
  std::atomic<std::size_t> turn_{0};
};

}  // namespace tarnwick_core::runtime
