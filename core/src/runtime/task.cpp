/*
 * Runs a coroutine on its own strand and keeps its ending in a state shared by the handles and the
 * completion handler. When the body ends, the handler sorts its exception, if any, into an
 * outcome, then sets the signal that finished() and join() rely on. abort() posts a cancellation
 * to the strand.
 */
#include "runtime/task.hpp"

#include <atomic>
#include <exception>
#include <mutex>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include "runtime/stop_signal.hpp"

namespace tarnwick_core::runtime {

namespace asio = boost::asio;

struct Task::State {
  explicit State(const asio::any_io_executor& executor) : strand(asio::make_strand(executor)) {}

  asio::strand<asio::any_io_executor> strand;
  // Touched on the strand only.
  asio::cancellation_signal signal;
  std::atomic<bool> abort_requested{false};
  std::atomic<Outcome> outcome{Outcome::running};
  std::mutex failure_mutex;
  std::string failure_text;
  StopSignal done;
};

namespace {

bool is_cancellation(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

std::string describe(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

Task Task::spawn(const asio::any_io_executor& executor, asio::awaitable<void> body) {
  Task task;
  task.state_ = std::make_shared<State>(executor);
  auto state = task.state_;
  // The handler holds `state`, so the strand and the cancellation signal outlast dropped handles
  // until the body ends.
  asio::co_spawn(
      state->strand, std::move(body),
      asio::bind_cancellation_slot(state->signal.slot(), [state](std::exception_ptr error) {
        Outcome outcome = Outcome::completed;
        if (error) {
          // Both are needed: operation_aborted without an abort() request counts as failed, and so
          // does another exception after one.
          if (state->abort_requested.load() && is_cancellation(error)) {
            outcome = Outcome::aborted;
          } else {
            std::lock_guard lock(state->failure_mutex);
            state->failure_text = describe(error);
            outcome = Outcome::failed;
          }
        }
        // Stored before `done` is set, so a task woken from join() reads the final outcome and
        // text.
        state->outcome.store(outcome);
        state->done.set();
      }));
  return task;
}

void Task::abort() const {
  if (!state_ || state_->abort_requested.exchange(true)) return;
  // Emitting right here could run beside a step of the body; on the strand it falls between two.
  asio::post(state_->strand, [state = state_] {
    if (!state->done.is_set()) state->signal.emit(asio::cancellation_type::terminal);
  });
}

bool Task::finished() const {
  return state_ && state_->done.is_set();
}

// An empty handle answers running, although no task stands behind it.
Task::Outcome Task::outcome() const {
  return state_ ? state_->outcome.load() : Outcome::running;
}

std::string Task::failure() const {
  if (!state_) return {};
  std::lock_guard lock(state_->failure_mutex);
  return state_->failure_text;
}

asio::awaitable<void> Task::join() const {
  if (state_) co_await state_->done.wait();
}

}  // namespace tarnwick_core::runtime
