// One thread that runs an io_context of its own, for I/O that must keep its pace however busy
// the runtime's threads are. Work handed to its executor runs there; results reach a task
// through the usual completion handlers, on the task's own executor.
#pragma once

#include <thread>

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

  boost::asio::any_io_executor executor() { return context_.get_executor(); }

 private:
  boost::asio::io_context context_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> keep_{
      context_.get_executor()};
  std::thread thread_;
};

}  // namespace tarnwick_core::runtime
