#include "resolver/other_sources_lane.hpp"

#include <dlfcn.h>
#include <netdb.h>
#include <nss.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace tarnwick_core::resolver {

namespace ip = boost::asio::ip;

struct NssModule::Functions {
  nss_gethostbyname4_r* by_name4 = nullptr;  // every family at once
  nss_gethostbyname2_r* by_name2 = nullptr;  // one family
};

namespace {

// A module's answer grows its buffer, doubling, as long as the module asks for more, as the C
// library's does; past this bound the answer is given up as too large (the C library stops
// only when memory runs out).
constexpr std::size_t kFirstBuffer = 1024;
constexpr std::size_t kLargestBuffer = std::size_t{16} << 20;

ip::address address_of(int family, const void* bytes, std::uint32_t scope) {
  if (family == AF_INET) {
    ip::address_v4::bytes_type v4;
    std::memcpy(v4.data(), bytes, v4.size());
    return ip::address_v4(v4);
  }
  ip::address_v6::bytes_type v6;
  std::memcpy(v6.data(), bytes, v6.size());
  return ip::address_v6(v6, scope);
}

// The status and answer of one call, the C library's codes read as what they mean.
SourceAnswer settle(const std::string& source, nss_status status, int error, int herror,
                    std::vector<ip::address> addresses) {
  switch (status) {
    case NSS_STATUS_SUCCESS:
      return {SourceStatus::kSuccess, Answer::found(std::move(addresses))};
    case NSS_STATUS_NOTFOUND:
      return {SourceStatus::kNotFound,
              Answer::failed(herror == NO_DATA ? Failure::kNoAddress : Failure::kNoSuchName)};
    case NSS_STATUS_TRYAGAIN:
      return {SourceStatus::kTryAgain,
              Answer::failed(Failure::kOther,
                             fmt::format("the system's source \"{}\" failed for now (temporary "
                                         "failure in name resolution)",
                                         source))};
    default:
      break;
  }
  // Unavailable: the module's own error when it gave one (its errno is its own, set for this
  // call); otherwise it simply could not answer, which the next source may.
  if (herror == NETDB_INTERNAL && error != 0)
    return {SourceStatus::kUnavail,
            Answer::failed(Failure::kOther, std::system_category().message(error))};
  return {SourceStatus::kUnavail, Answer::failed(Failure::kNoSuchName)};
}

template <class Call>
SourceAnswer with_buffer(const std::string& source, Call call) {
  std::vector<char> buffer(kFirstBuffer);
  for (;;) {
    int error = 0;
    int herror = 0;
    std::vector<ip::address> addresses;
    const nss_status status = call(buffer, error, herror, addresses);
    const bool wants_more =
        status == NSS_STATUS_TRYAGAIN && error == ERANGE && herror == NETDB_INTERNAL;
    if (wants_more && buffer.size() < kLargestBuffer) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (wants_more)
      return {SourceStatus::kUnavail,
              Answer::failed(Failure::kOther,
                             fmt::format("the system's source \"{}\" gave an answer too large "
                                         "(over {} MiB)",
                                         source, kLargestBuffer >> 20))};
    return settle(source, status, error, herror, std::move(addresses));
  }
}

SourceAnswer by_name4(const std::string& source, nss_gethostbyname4_r* function,
                      const std::string& name, Family family) {
  return with_buffer(source, [&](std::vector<char>& buffer, int& error, int& herror,
                                 std::vector<ip::address>& addresses) {
    gaih_addrtuple* tuples = nullptr;
    std::int32_t ttl = 0;
    const nss_status status =
        function(name.c_str(), &tuples, buffer.data(), buffer.size(), &error, &herror, &ttl);
    if (status != NSS_STATUS_SUCCESS) return status;
    for (const gaih_addrtuple* at = tuples; at != nullptr; at = at->next) {
      if (at->family == AF_INET || (at->family == AF_INET6 && family == Family::kAny))
        addresses.push_back(address_of(at->family, at->addr, at->scopeid));
    }
    return status;
  });
}

SourceAnswer by_name2(const std::string& source, nss_gethostbyname2_r* function,
                      const std::string& name, int af) {
  return with_buffer(source, [&](std::vector<char>& buffer, int& error, int& herror,
                                 std::vector<ip::address>& addresses) {
    hostent entry{};
    const nss_status status =
        function(name.c_str(), af, &entry, buffer.data(), buffer.size(), &error, &herror);
    if (status != NSS_STATUS_SUCCESS || entry.h_addr_list == nullptr) return status;
    for (char** at = entry.h_addr_list; *at != nullptr; ++at)
      addresses.push_back(address_of(entry.h_addrtype, *at, 0));
    return status;
  });
}

}  // namespace

NssModule::NssModule(std::string source, std::shared_ptr<const Functions> functions)
    : source_(std::move(source)), functions_(std::move(functions)) {}

std::shared_ptr<const NssModule> NssModule::load(const std::string& source) {
  // The source's name goes into a library name: only the letters the C library's own module
  // names use, so that nsswitch.conf cannot name a path.
  if (source.empty() || !std::all_of(source.begin(), source.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '-';
      }))
    return nullptr;
  const std::string library = "libnss_" + source + ".so.2";
  void* handle = ::dlopen(library.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (handle == nullptr) return nullptr;
  auto functions = std::make_shared<Functions>();
  functions->by_name4 = reinterpret_cast<nss_gethostbyname4_r*>(
      ::dlsym(handle, ("_nss_" + source + "_gethostbyname4_r").c_str()));
  functions->by_name2 = reinterpret_cast<nss_gethostbyname2_r*>(
      ::dlsym(handle, ("_nss_" + source + "_gethostbyname2_r").c_str()));
  if (functions->by_name4 == nullptr && functions->by_name2 == nullptr) {
    ::dlclose(handle);
    return nullptr;
  }
  return std::make_shared<const NssModule>(source, std::move(functions));
}

SourceAnswer NssModule::look_up(const std::string& name, Family family) const {
  if (family == Family::kIpv4 && functions_->by_name2 != nullptr)
    return by_name2(source_, functions_->by_name2, name, AF_INET);
  if (functions_->by_name4 != nullptr) return by_name4(source_, functions_->by_name4, name, family);
  // Both families of a module without the lookup of both: IPv6 first, as the C library asks.
  SourceAnswer v6 = by_name2(source_, functions_->by_name2, name, AF_INET6);
  SourceAnswer v4 = by_name2(source_, functions_->by_name2, name, AF_INET);
  if (v6.status != SourceStatus::kSuccess) return v4;
  if (v4.status != SourceStatus::kSuccess) return v6;
  std::vector<ip::address> both = v6.answer.addresses;
  both.insert(both.end(), v4.answer.addresses.begin(), v4.answer.addresses.end());
  return {SourceStatus::kSuccess, Answer::found(std::move(both))};
}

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
    SourceAnswer answer = job->module->look_up(job->name, job->family);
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
      // Detached: a thread inside a module cannot be stopped, and keeps the state alive.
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

}  // namespace tarnwick_core::resolver
