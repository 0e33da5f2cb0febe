// What tests of background tasks record and wait for: log lines from any thread, the waits
// asked of a hand-moved clock, and a bounded poll.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "runtime/clock.hpp"

namespace tarnwick_test {

// Polls until `done` holds; false after `limit`. The default is for what must happen: only a
// broken run waits it out, and a sanitizer build on a busy machine can take over 15 s.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

// Log lines as a sink receives them, from any thread.
class LogLines {
 public:
  void add(std::string_view line) {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(line);
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  int count(std::string_view line) const {
    int n = 0;
    for (const auto& l : lines()) n += l == line ? 1 : 0;
    return n;
  }
  int count_prefix(std::string_view prefix) const {
    int n = 0;
    for (const auto& l : lines()) n += l.starts_with(prefix) ? 1 : 0;
    return n;
  }
  bool has(std::string_view line) const { return count(line) > 0; }
  bool has_prefix(std::string_view prefix) const { return count_prefix(prefix) > 0; }
  std::string all() const {
    std::string out;
    for (const auto& l : lines()) out += l + "\n";
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// A manual clock that remembers every wait it was asked for.
class RecordingClock final : public tarnwick_core::runtime::Clock {
 public:
  tarnwick_core::runtime::Instant now() const override { return inner_.now(); }
  boost::asio::awaitable<void> sleep_until(tarnwick_core::runtime::Instant deadline) override {
    {
      std::lock_guard lock(mutex_);
      waits_.push_back(deadline - inner_.now());
    }
    co_await inner_.sleep_until(deadline);
  }
  void advance(tarnwick_core::runtime::Duration step) { inner_.advance(step); }
  std::vector<tarnwick_core::runtime::Duration> waits() const {
    std::lock_guard lock(mutex_);
    return waits_;
  }
  std::size_t sleepers() const { return inner_.sleepers(); }

 private:
  tarnwick_core::runtime::ManualClock inner_;
  mutable std::mutex mutex_;
  std::vector<tarnwick_core::runtime::Duration> waits_;
};

}  // namespace tarnwick_test
