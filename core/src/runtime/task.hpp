// A handle to a spawned task: one coroutine that runs until its body returns or it is
// aborted. Each task runs on its own strand, so an abort is delivered between two steps of
// the task, never in the middle of one. Dropping the handle leaves the task running.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace tarnwick_core::runtime {

class Task {
 public:
  enum class Outcome {
    running,
    completed,  // the body returned
    aborted,    // ended by abort()
    failed,     // the body let an exception out; see failure()
  };

  Task() = default;

  // Starts `body` on a new strand of `executor`.
  static Task spawn(const boost::asio::any_io_executor& executor,
                    boost::asio::awaitable<void> body);

  // Asks the task to stop: the operation it waits on (timer, socket, channel, lock, stop
  // signal) ends with operation_aborted, and so does every later wait. Safe from any thread,
  // repeatable, and harmless once the task has finished.
  void abort() const;
  bool finished() const;
  Outcome outcome() const;
  // The exception text of a failed task; empty otherwise.
  std::string failure() const;
  // Waits until the task has finished, however it ended. Does not abort it.
  boost::asio::awaitable<void> join() const;

  explicit operator bool() const { return state_ != nullptr; }

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace tarnwick_core::runtime
