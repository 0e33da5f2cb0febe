#include "resolver/other_sources_lane.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include <boost/asio/ip/tcp.hpp>

namespace tarnwick_core::resolver {

struct OtherSourcesLane::State {
  std::size_t max_threads = 0;
  std::size_t queue_limit = 0;
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::shared_ptr<Job>> queue;  // under `mutex`
  std::size_t threads = 0;                 // under `mutex`, started so far
  std::size_t idle = 0;                    // under `mutex`
  bool stopping = false;                   // under `mutex`
};

namespace {

void run_lane(const std::shared_ptr<OtherSourcesLane::State>& state) {
  for (;;) {
    std::shared_ptr<OtherSourcesLane::Job> job;
    {
      std::unique_lock lock(state->mutex);
      ++state->idle;
      state->wake.wait(lock, [&] { return state->stopping || !state->queue.empty(); });
      --state->idle;
      if (state->stopping) return;
      job = std::move(state->queue.front());
      state->queue.pop_front();
    }
    if (job->abandoned.load(std::memory_order_acquire)) continue;
    Answer answer = system_lookup(job->name, job->family);
    if (!job->abandoned.load(std::memory_order_acquire) && job->done) job->done(std::move(answer));
  }
}

}  // namespace

OtherSourcesLane::OtherSourcesLane(std::size_t threads, std::size_t queue_limit)
    : state_(std::make_shared<State>()) {
  state_->max_threads = threads;
  state_->queue_limit = queue_limit;
}

OtherSourcesLane::~OtherSourcesLane() {
  std::lock_guard lock(state_->mutex);
  state_->stopping = true;
  state_->queue.clear();
  state_->wake.notify_all();
}

bool OtherSourcesLane::submit(std::shared_ptr<Job> job) {
  std::lock_guard lock(state_->mutex);
  // Jobs whose callers left make room first.
  std::erase_if(state_->queue, [](const std::shared_ptr<Job>& queued) {
    return queued->abandoned.load(std::memory_order_acquire);
  });
  if (state_->queue.size() >= state_->queue_limit) return false;
  state_->queue.push_back(std::move(job));
  if (state_->idle < state_->queue.size() && state_->threads < state_->max_threads) {
    try {
      // Detached: a thread inside getaddrinfo cannot be stopped, and keeps the state alive.
      std::thread([state = state_] { run_lane(state); }).detach();
      ++state_->threads;
    } catch (const std::system_error&) {
      // The threads running already take the job in turn.
    }
  }
  state_->wake.notify_one();
  return true;
}

std::size_t OtherSourcesLane::threads_started() const {
  std::lock_guard lock(state_->mutex);
  return state_->threads;
}

Answer system_lookup(const std::string& name, Family family) {
  addrinfo hints{};
  hints.ai_family = family == Family::kIpv4 ? AF_INET : AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address
  addrinfo* list = nullptr;
  const int status = ::getaddrinfo(name.c_str(), nullptr, &hints, &list);
  switch (status) {
    case 0:
      break;
    case EAI_NONAME:
      return Answer::failed(Failure::kNoSuchName);
#ifdef EAI_NODATA
    case EAI_NODATA:
#endif
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY:
#endif
      return Answer::failed(Failure::kNoAddress);
    case EAI_AGAIN:
      return Answer::failed(Failure::kNoAnswer);
    case EAI_SYSTEM:
      return Answer::failed(Failure::kOther, std::system_category().message(errno));
    default:
      return Answer::failed(Failure::kOther, ::gai_strerror(status));
  }
  std::vector<boost::asio::ip::address> addresses;
  for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
    boost::asio::ip::tcp::endpoint endpoint;
    if (entry->ai_addrlen > endpoint.capacity()) continue;
    std::memcpy(endpoint.data(), entry->ai_addr, entry->ai_addrlen);
    endpoint.resize(entry->ai_addrlen);
    addresses.push_back(endpoint.address());
  }
  ::freeaddrinfo(list);
  return Answer::found(std::move(addresses));
}

}  // namespace tarnwick_core::resolver
