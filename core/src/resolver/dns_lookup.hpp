// One lookup of a name in DNS, by c-ares, on the resolver's thread: a channel of its own, made
// from resolv.conf as the resolver last read it (c-ares reads no file: not resolv.conf, nor
// the hosts file, which the resolver has asked before), whose few sockets and retry timer are
// watched by the thread's io_context. Cancelling it closes them, so its queries stop at once.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "resolver/host_sources.hpp"
#include "resolver/resolver.hpp"

struct ares_channeldata;
struct ares_addrinfo;

namespace tarnwick_core::resolver {

class DnsLookup : public std::enable_shared_from_this<DnsLookup> {
 public:
  using Done = std::function<void(Answer)>;

  // Starts the lookup; `done` is called once with the answer, on `executor`'s thread (the
  // calling thread), unless the lookup was cancelled first; a channel that cannot be made is
  // answered before start returns.
  static std::shared_ptr<DnsLookup> start(const boost::asio::any_io_executor& executor,
                                          const std::string& name, Family family,
                                          const ResolvConf& conf, Done done);

  // Stops its queries and closes its sockets; `done` is not called any more.
  void cancel();

  DnsLookup(const boost::asio::any_io_executor& executor, Done done);
  ~DnsLookup();
  DnsLookup(const DnsLookup&) = delete;
  DnsLookup& operator=(const DnsLookup&) = delete;

 private:
  struct Watch {
    std::unique_ptr<boost::asio::posix::stream_descriptor> descriptor;
    std::uint64_t id = 0;
    bool read = false, write = false;
    bool reading = false, writing = false;
  };

  static void on_socket_state(void* data, int fd, int readable, int writable);
  static void on_answer(void* arg, int status, int timeouts, ares_addrinfo* result);
  void arm(int fd);
  // After every call into c-ares: hands on an answer, or sets the retry timer.
  void settle();
  void close_channel();

  boost::asio::any_io_executor executor_;
  Done done_;
  ares_channeldata* channel_ = nullptr;
  Family family_ = Family::kAny;
  std::map<int, Watch> sockets_;
  std::uint64_t next_watch_ = 0;
  boost::asio::steady_timer timer_;
  std::optional<Answer> answer_;
  bool over_ = false;  // answered or cancelled
};

}  // namespace tarnwick_core::resolver
