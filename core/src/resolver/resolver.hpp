// The one place the program looks names up. Every server, relay, probe, resource and proxy
// name goes through here, answered from the system's own configuration: the hosts file, the
// name servers, search list and ndots of resolv.conf, in the order nsswitch.conf gives. DNS
// runs asynchronously on one thread of the resolver's own, with no thread per lookup:
//
//  - each caller waits at most its own limit; a lookup whose last caller has gone is
//    cancelled (its queries stop), so a dead name costs nothing once nobody waits for it;
//  - callers of one name within a short moment share its lookup and answer; a later caller
//    gets a lookup of its own, so a name that answers again is answered at once, and no
//    answer, good or bad, is kept longer than that moment;
//  - names in flight have room up to their share of the open-file limit (in descriptors:
//    lookup_descriptor_share, which the gateway's budget leaves free), past which new ones wait
//    for it, and one whose name server stayed silent for a whole try makes way for them: one
//    that never resolves holds no other and is never pushed out by another, and a
//    name of the hosts file is answered at once, from an index of the file read when it
//    changed;
//  - the sources are asked in nsswitch.conf's order, with its actions: the hosts file and DNS
//    by the resolver itself, any other source (mDNS for ".local", for one) by the C library's
//    own module for it on a small lane of threads of its own, which no other name waits for,
//    and only for a name the sources before it did not settle.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

namespace tarnwick_core::resolver {

// Which addresses a caller wants: every family, or IPv4 only.
enum class Family { kAny, kIpv4 };

// Why a lookup gave no address.
enum class Failure {
  kNone,
  kNoAnswer,    // no name server answered within the caller's limit (or at all)
  kNoSuchName,  // the name does not exist
  kNoAddress,   // the name exists, without an address of the family asked for
  kSystemBusy,  // the lane of the system's other sources was full
  kOther,       // the name server failed or refused; the text says how
  kNoRoom,      // too many names were being looked up at once to start it
};

inline constexpr std::string_view kNoAnswerText = "no name server answered in time";
inline constexpr std::string_view kNoSuchNameText = "the name does not exist";
inline constexpr std::string_view kNoAddressText = "the name has no address of that kind";
inline constexpr std::string_view kSystemBusyText = "the system's resolver is busy";
inline constexpr std::string_view kNoRoomText = "too many names being looked up at once";

struct Answer {
  // In the resolver's order (as getaddrinfo sorts them), each once.
  std::vector<boost::asio::ip::address> addresses;
  Failure failure = Failure::kNone;
  std::string error;  // one of the texts above, or the name server's failure
  // How long the caller waited for it, from its call: what a log line or error that tells
  // the time gives, never the caller's limit.
  std::chrono::milliseconds waited{0};

  bool ok() const { return failure == Failure::kNone; }
  static Answer found(std::vector<boost::asio::ip::address> addresses);
  static Answer failed(Failure failure, std::string text = {});
};

// What the resolver holds now, for tests and benches.
struct ResolverCounts {
  std::size_t lookups = 0;        // lookups in flight (files, DNS or the lane)
  std::size_t lane_threads = 0;   // threads of the other sources' lane started so far
  std::size_t open_channels = 0;  // DNS lookups with sockets of their own
};

// The most sockets one lookup holds at once: its try's UDP socket, and a TCP one for an
// answer too long for UDP.
inline constexpr std::size_t kLookupDescriptors = 2;

// The descriptors the process's lookups may hold together under an open-file limit of
// `open_files`: a quarter of it, at least 64 and at most 32,768. Whoever else budgets the
// process's descriptors for strangers (the gateway) leaves this room, so that lookups on
// their behalf cannot run the process out of descriptors.
std::size_t lookup_descriptor_share(std::size_t open_files);

// How many lookups may hold sockets at once, and how many more may wait for room; past both
// a new lookup is given up at once, saying so, and the log says it at most once a minute.
struct ResolverRoom {
  // 0: lookup_descriptor_share of the process's open-file limit as it stands, in lookups
  std::size_t running = 0;
  std::size_t waiting = 0;                    // 0: four times as many as may run
  std::function<void(std::string_view)> log;  // the process log when unset
};

class Resolver {
 public:
  // Its thread, and the lane's threads it starts, are started from the thread that makes it
  // and see that thread's network and mount namespaces (resolv.conf and the hosts file).
  explicit Resolver(ResolverRoom room = {});
  ~Resolver();
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  // The addresses of `name` of `family`. An IP address is its own answer at once. Never
  // throws but for a caller task that was ended (operation_aborted), which leaves the lookup
  // as when its limit runs out.
  boost::asio::awaitable<Answer> look_up(std::string name, std::chrono::milliseconds limit,
                                         Family family = Family::kAny);

  ResolverCounts counts() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The process's resolver, made by its first use (and so in that thread's namespaces) and
// never destroyed: a lookup may still end while the process exits.
Resolver& process_resolver();

// process_resolver().look_up(...).
boost::asio::awaitable<Answer> look_up(std::string name, std::chrono::milliseconds limit,
                                       Family family = Family::kAny);

}  // namespace tarnwick_core::resolver
