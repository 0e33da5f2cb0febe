// The lane for names that only a source of nsswitch.conf other than the hosts file and DNS
// can answer (mDNS, the machine's own name): the system's getaddrinfo, which blocks, on a
// few threads of their own. Only such names come here, so a slow mDNS answer holds no other
// name; a lookup whose callers all left before its turn never runs.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "resolver/resolver.hpp"

namespace tarnwick_core::resolver {

class OtherSourcesLane {
 public:
  struct Job {
    std::string name;
    Family family = Family::kAny;
    std::atomic<bool> abandoned{false};
    // Called on a lane thread with the answer; not called for an abandoned job.
    std::function<void(Answer)> done;
  };

  OtherSourcesLane(std::size_t threads, std::size_t queue_limit);
  // Threads still inside getaddrinfo end on their own when it returns.
  ~OtherSourcesLane();
  OtherSourcesLane(const OtherSourcesLane&) = delete;
  OtherSourcesLane& operator=(const OtherSourcesLane&) = delete;

  // Queues `job`, starting a thread when fewer than the limit run (from the calling thread,
  // whose namespaces it sees). False when the queue is full.
  bool submit(std::shared_ptr<Job> job);

  std::size_t threads_started() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// getaddrinfo's answer for `name`, as the resolver gives answers.
Answer system_lookup(const std::string& name, Family family);

}  // namespace tarnwick_core::resolver
