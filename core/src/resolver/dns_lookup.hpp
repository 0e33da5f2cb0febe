// One lookup of a name in DNS, by c-ares, on the resolver's thread, from resolv.conf as the
// resolver last read it (c-ares reads no file). The tries are ours, made as the C library makes
// them, because c-ares 1.18 doubles its wait every round, ignores "attempts:" and "rotate", and
// takes a server's SERVFAIL or REFUSED for a refused connection: each try asks one server once,
// on a channel of its own whose few sockets and timer are watched by the thread's io_context;
// a server that fails or refuses is passed over like a silent one, and the worst failure heard
// is what the lookup reports. Cancelling it closes the channel, so its queries stop at once.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <boost/asio/ip/address.hpp>

#include "resolver/host_sources.hpp"
#include "resolver/resolver.hpp"

struct ares_channeldata;
struct ares_addrinfo;

namespace tarnwick_core::resolver {

// One try of a lookup: the index of the server asked and how long to wait for it.
struct DnsTry {
  std::size_t server = 0;
  std::chrono::milliseconds wait{0};
};

// The tries of one lookup in the C library's order: "attempts:" rounds (2 by default), each
// over every server once beginning with `first`, the first server waiting "timeout:" (5 s by
// default) and a later one its share of a doubled time, as the C library computes it.
std::vector<DnsTry> try_schedule(const ResolvConf& conf, std::size_t first = 0);

// Where the next lookup's first round begins: the first server, or with "rotate" each
// lookup the next one.
std::size_t first_server(const ResolvConf& conf);

// The resolver's text for a name server's answer that is not one (an rcode of SERVFAIL,
// REFUSED, FORMERR or NOTIMP), or for a refused connection (rcode -1).
std::string server_failure_text(const boost::asio::ip::address& server, int rcode);

// The resolver's text for a socket to ask a name server that could not be made (`error`:
// errno, such as EMFILE): the process's own failure, not the server's.
std::string no_socket_text(int error);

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

  // Asked, when a try ended in silence and more are to come, whether the lookup should close
  // its sockets and wait to be resumed before its next try (while others wait for room).
  void on_silence(std::function<bool()> make_way);
  // Begins the next try of a lookup that made way.
  void resume();

  // Noted by its sockets, inside c-ares's calls: its server refused the connection.
  static void connection_refused(void* lookup);
  // Noted likewise: a socket to ask its server could not be made (`error`: errno).
  static void socket_failed(void* lookup, int error);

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
  // Opens the channel of the next try and asks it; past the last try, the answer is the
  // worst failure heard.
  void begin_try();
  void heard(int rank, std::string text);
  void arm(int fd);
  // After every call into c-ares: hands on an answer, begins the next try, or sets the timer.
  void settle();
  void close_channel();

  boost::asio::any_io_executor executor_;
  Done done_;
  ares_channeldata* channel_ = nullptr;
  std::string name_;
  Family family_ = Family::kAny;
  ResolvConf conf_;
  std::vector<boost::asio::ip::address> servers_;  // conf_'s, parsed
  std::vector<DnsTry> tries_;
  std::size_t next_try_ = 0;
  bool try_again_ = false;
  bool refused_ = false;  // in this try
  int socket_error_ = 0;  // in this try: why a socket could not be made
  bool silent_ = false;   // the last try heard nothing
  bool parked_ = false;   // made way, until resumed
  std::function<bool()> make_way_;
  // The worst failure heard so far: a failing server's over a refused connection, that over
  // silence.
  int heard_rank_ = 0;
  std::string heard_text_;
  std::map<int, Watch> sockets_;
  std::uint64_t next_watch_ = 0;
  boost::asio::steady_timer timer_;
  std::optional<Answer> answer_;
  bool over_ = false;  // answered or cancelled
};

}  // namespace tarnwick_core::resolver
