// The lane for the sources of nsswitch.conf other than the hosts file and DNS (mDNS, the
// machine's own name, containers): each is the C library's own module for it, whose lookup
// blocks, called on a few threads of their own. A name comes here only when the sources before
// this one in nsswitch.conf did not settle it, and only this one source is asked, so a slow
// answer holds no other name and DNS is never asked twice; a lookup whose callers all left
// before its turn never runs.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "resolver/host_sources.hpp"
#include "resolver/resolver.hpp"

namespace tarnwick_core::resolver {

// What one source said of a name.
struct SourceAnswer {
  SourceStatus status = SourceStatus::kUnavail;
  Answer answer;  // found on kSuccess; otherwise what went wrong
};

// A host-lookup module of the C library ("libnss_NAME.so.2"), loaded as the C library loads
// it, and never unloaded (nor does the C library unload one: a lane thread may be inside it).
class NssModule {
 public:
  // Null when no such library exists or it gives no host lookup: the C library then takes
  // the source as unavailable and goes on to the next.
  static std::shared_ptr<const NssModule> load(const std::string& source);

  // Blocks as long as the module takes.
  SourceAnswer look_up(const std::string& name, Family family) const;

  struct Functions;
  NssModule(std::string source, std::shared_ptr<const Functions> functions);

 private:
  std::string source_;
  std::shared_ptr<const Functions> functions_;
};

class OtherSourcesLane {
 public:
  struct Job {
    std::string name;
    Family family = Family::kAny;
    std::shared_ptr<const NssModule> module;
    std::atomic<bool> abandoned{false};
    // Called on a lane thread with the answer; not called for an abandoned job.
    std::function<void(SourceAnswer)> done;
  };

  OtherSourcesLane(std::size_t threads, std::size_t queue_limit);
  // Threads still inside a module end on their own when it returns.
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

}  // namespace tarnwick_core::resolver
