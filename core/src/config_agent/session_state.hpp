// What one control session keeps while its connection lasts, the outcome it reports to the
// config agent, and the queues through which background checks hand their results back.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config_agent/push_records.hpp"
#include "crypto/x25519.hpp"
#include "runtime/queue.hpp"

namespace tarnwick_core {

// Where the channel writes its log lines; log_line unless a test watches them.
using LogSink = std::function<void(std::string_view)>;

// The peers the peer-list application has put in place during this tunnel run, kept by the
// agent across sessions so a new session's first list can still remove them.
using AppliedPeerKeys = std::set<crypto::X25519Key>;

struct SessionOutcome {
  enum class Kind { reconnect, stop, failed };
  Kind kind = Kind::reconnect;
  std::string error;  // for failed

  static SessionOutcome reconnect() { return {Kind::reconnect, {}}; }
  static SessionOutcome stop() { return {Kind::stop, {}}; }
  static SessionOutcome failed(std::string text) { return {Kind::failed, std::move(text)}; }
};

struct HealthResult {
  std::int64_t resource_id = 0;
  bool reachable = false;
};
using HealthRun = std::vector<HealthResult>;

struct NameResult {
  std::int64_t resource_id = 0;
  std::vector<std::string> addresses;
};
using NameRun = std::vector<NameResult>;

enum class Reachability { unknown, reachable, unreachable };

struct HealthEntry {
  std::uint32_t ok_streak = 0;
  std::uint32_t fail_streak = 0;
  Reachability state = Reachability::unknown;
};

// The session's end of a result queue. Background runs hold a ResultSender; once the session
// has ended their results have nowhere to go and are dropped.
template <class T>
struct ResultQueue {
  explicit ResultQueue(std::function<void()> notify_session)
      : queue(kCapacity), notify(std::move(notify_session)) {}
  static constexpr std::size_t kCapacity = 2;
  runtime::BoundedQueue<T> queue;
  std::function<void()> notify;
};

template <class T>
class ResultSender {
 public:
  ResultSender() = default;
  explicit ResultSender(std::weak_ptr<ResultQueue<T>> queue) : queue_(std::move(queue)) {}
  // False when the session has gone or its queue is full. One run is in flight at a time,
  // so a full queue does not happen while the session runs.
  bool send(T results) const {
    auto queue = queue_.lock();
    if (!queue || !queue->queue.try_push(std::move(results))) return false;
    queue->notify();
    return true;
  }

 private:
  std::weak_ptr<ResultQueue<T>> queue_;
};

// The per-connection state the pushes and the periodic work read and write. Nothing of it
// survives a reconnect.
struct ControlSessionState {
  std::vector<std::string> posture_processes;
  std::optional<std::string> last_posture_report;
  std::vector<Check> health_checks;
  std::map<std::int64_t, HealthEntry> health_state;
  bool health_in_flight = false;
  std::vector<ResourceName> resource_names;
  std::map<std::int64_t, std::vector<std::string>> sent_addresses;
  bool names_in_flight = false;
};

}  // namespace tarnwick_core
